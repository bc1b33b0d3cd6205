// Runs a few hundred frames through the in-process asynchronous runtime on the
// built-in dummy device, printing every result in order with the frame
// information it was submitted with; then lets one frame fail and shows the
// runtime stop.
//
// The dummy device simulates an accelerator: it holds the device lock for the
// simulated inference time and returns its input, read as JSON, as the result.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/kz_core_runtime.h"

namespace {

using KZ::json;

json dummyModel(const json& device_extra)
{
    json document = {
        {"ConfigVersion", 13},
        {"Checksum", "demo"},
        {"MeasureTime", true},
        {"DEVICE", json::array({{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}, {"SimulateTime_ms", 1}}})},
        {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
        {"MODEL_PARAMETERS", json::array({{{"ModelPath", "demo_detector.bin"}}})},
        {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})},
    };
    document["DEVICE"][0].update(device_extra);
    return document;
}

// A frame is one byte tensor; for the dummy device it holds JSON text.
KZ::BasicTensorVector frameOf(const json& content)
{
    const std::string text = content.dump();
    KZ::BasicTensorVector frame(1);
    frame[0].alloc<char>(0, "frame", {text.size()}, KZ::BasicTensor::quant_params_t(), nullptr);
    std::memcpy(frame[0].data<char>(), text.data(), text.size());
    return frame;
}

void printResult(const json& result, const std::string& frame_info)
{
    if (result.is_object() && result.value("success", true) == false) {
        std::string message = result.value("msg", "unspecified error");
        for (char& c : message) {
            c = c == '\n' ? ' ' : c;
        }
        std::printf("  %-18s -> FAILED: %s\n", frame_info.c_str(), message.c_str());
        return;
    }
    json shown = result;
    double inference_ms = -1;
    if (shown.is_object() && shown.contains("Timing")) {
        inference_ms = shown["Timing"].value("CoreInferenceDuration_ms", -1.0);
        shown.erase("Timing");
    }
    std::printf("  %-18s -> %s", frame_info.c_str(), shown.dump().c_str());
    if (inference_ms >= 0) {
        std::printf("  (inference %.2f ms)", inference_ms);
    }
    std::printf("\n");
}

void runInOrder(int frames)
{
    std::printf("Submitting %d frames to the dummy device (queue depth 4, 1 ms simulated inference)...\n", frames);
    int delivered = 0;
    int out_of_order = 0;
    KZ::CoreRuntimeAsync runtime(
        dummyModel(json::object()).dump(),
        [&](json&& result, const std::string& frame_info) {
            if (result.value("frame", -1) != delivered) {
                ++out_of_order;
            }
            ++delivered;
            printResult(result, frame_info);
        },
        4, 5000, false);
    for (int i = 0; i < frames; ++i) {
        KZ::BasicTensorVector frame = frameOf({{"frame", i}, {"label", i % 3 == 0 ? "cat" : "dog"}});
        runtime.predict(frame, "camera-1 #" + std::to_string(i));
    }
    runtime.wait();
    std::printf("%d results delivered, %d out of order.\n\n", delivered, out_of_order);
}

void runWithFailure()
{
    constexpr int failing_frame = 5;
    std::printf("Now the dummy device fails frame %d; the runtime stops after it:\n", failing_frame);
    KZ::CoreRuntimeAsync runtime(dummyModel({{"SimulateFail", failing_frame}, {"SimulateTime_ms", 5}}).dump(),
                                 printResult, 2, 5000, false);
    int accepted = 0;
    for (int i = 0; i < 12; ++i) {
        KZ::BasicTensorVector frame = frameOf({{"frame", i}});
        if (!runtime.predict(frame, "camera-2 #" + std::to_string(i))) {
            std::printf("  predict(camera-2 #%d) returned false: the runtime has stopped.\n", i);
            break;
        }
        ++accepted;
    }
    runtime.wait();
    std::printf("%d frames were accepted; the ones already in flight behind the failed frame still delivered "
                "their results.\n",
                accepted);
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    try {
        runInOrder(frames);
        runWithFailure();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
    return 0;
}
