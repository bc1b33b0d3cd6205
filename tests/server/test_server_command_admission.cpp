// A TCP command's wait for room in the memory budget counts its client's time
// only: a deadline that came while the client's bytes waited unread for a
// server that was behind is the server's, so the wait goes on while the room
// it waits for is another peer's and moves; a deadline the client let pass
// (nothing of it was waiting unread), or a wait that is its own peer's, still
// ends the command.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "Core/kz_server_command_admission.h"
#include "Core/kz_server_item_cost.h"

namespace {

using KZ::CommandAdmission;
using KZ::ServerMemoryBudget;
using KZ::ServerRequestDeadline;
using namespace std::chrono_literals;

constexpr uint64_t kLimit = 1 << 20;
constexpr uint64_t kShare = 1 << 18;
// A command whose count goes past what never waits.
constexpr size_t kCommandBytes = KZ::kUnwaitedRequestBytes;

TEST(CommandAdmission, ADeadlineThatCameWhileTheServerLeftTheBytesUnreadEndsNoWaitThatIsNotTheClients)
{
    struct Case {
        const char* name;
        bool bytes_unread;   // the client's bytes waited unread as the wait began
        bool own_peer_full;  // what holds the room is the command's own peer's
        bool admitted;       // the command gets its room once the holder gives it back
    };
    const Case cases[] = {
        {"the server was behind, another peer holds the room", true, false, true},
        {"the client let its deadline pass", false, false, false},
        {"the server was behind, the command's own peer holds its share", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = ServerMemoryBudget::create(kLimit, kShare);
        const std::shared_ptr<const ServerMemoryBudget::Peer> peer = budget->peer("10.0.0.1");
        // Other peers' results fill the budget, or the command's own peer's
        // fill its share.
        ServerMemoryBudget::Share holder = c.own_peer_full ? budget->add(kShare, peer.get()) : budget->add(kLimit);

        // The command's deadline came before its wait began.
        ServerRequestDeadline deadline(std::chrono::steady_clock::now() - 1s);
        std::mutex mutex;
        std::condition_variable looked;
        int looks = 0;
        CommandAdmission admission(
            budget, peer,
            [&] {
                // Asked at each look at a wait its deadline has not ended.
                const std::lock_guard<std::mutex> lock(mutex);
                ++looks;
                looked.notify_all();
                return false;
            },
            deadline, [](bool) {}, [&c] { return c.bytes_unread; });
        bool ended = false;
        auto admitted = std::async(std::launch::async, [&] {
            const bool taken = admission.admit(kCommandBytes);
            const std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            looked.notify_all();
            return taken;
        });
        {
            // The wait has been looked at twice and goes on, or it has ended.
            std::unique_lock<std::mutex> lock(mutex);
            looked.wait(lock, [&] { return looks >= 2 || ended; });
        }
        holder.reset();
        EXPECT_EQ(admitted.get(), c.admitted) << admission.refusal();
        if (!c.admitted) {
            EXPECT_NE(std::string(admission.refusal()).find("request time-out"), std::string::npos)
                << admission.refusal();
        }
        EXPECT_EQ(admission.held(), c.admitted ? kCommandBytes * CommandAdmission::kCostPerByte
                                               : KZ::kUnwaitedRequestBytes);
    }
}

}  // namespace
