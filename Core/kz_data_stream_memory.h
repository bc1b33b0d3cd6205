#pragma once
// Data stream whose results go to a callback (the in-process runtime's result
// handler) and whose frames, if anyone reads them, come from a queue of tensors.
// Its owner may tell when nobody takes results any more (receiverGone).

#include <functional>

#include "Core/kz_data_stream.h"
#include "Utilities/kz_fair_lock.h"
#include "Utilities/kz_limited_queue.h"

namespace KZ {

class CoreDataStreamMemory : public CoreDataStreamIf {
public:
    using result_callback_t = std::function<void(json&&, int)>;
    using input_queue_t = LimitedQueue<BasicTensor, FairLock>;
    using receiver_gone_t = std::function<bool()>;

    // receiver_gone, when given, answers receiverGone; it is called from the
    // processor's threads.
    explicit CoreDataStreamMemory(result_callback_t result_callback, receiver_gone_t receiver_gone = {});

    // Takes one tensor per input from the queue, waiting without limit. False
    // when the queue is closed or yields an empty tensor (the end marker).
    bool frameRead(BasicTensorVector& frame, int* frame_number) override;

    // Calls the callback; an empty callback raises std::bad_function_call.
    void resultWrite(json&& result, int frame_number) override;

    bool receiverGone() const override;

    input_queue_t& inputQueue() { return m_input_queue; }

private:
    result_callback_t m_result_callback;
    const receiver_gone_t m_receiver_gone;
    input_queue_t m_input_queue{0, false};
    int m_frame_counter = 0;
};

}  // namespace KZ
