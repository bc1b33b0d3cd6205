/*
 * Ensures that a task reports its result at most once, by routing normal completion and fail
 * through one guarded function.
 */
#include "runtime_plugins/include/kz_async_task.h"

#include <atomic>
#include <utility>

#include "Utilities/kz_file_logger.h"

namespace KZ {

void AsyncTask::setCompletion(Completion user_completion)
{
    // Wrapping an empty function would make completion look set, and fail would then call nothing
    // and throw.
    if (!user_completion) {
        completion = nullptr;
        return;
    }
    auto called = std::make_shared<std::atomic<bool>>(false);
    completion = [called, inner = std::move(user_completion)](RuntimeAgentIf::TensorContainer&& results,
                                                              RuntimeAgentIf::TaskInfo&& info) {
        // exchange returns the previous value, so of two racing calls only one sees false.
        if (!called->exchange(true)) {
            inner(std::move(results), std::move(info));
        }
    };
}

void AsyncTask::fail(const std::string& error_text) noexcept
{
    try {
        task_info.m_error = error_text;
        if (completion) {
            completion(RuntimeAgentIf::TensorContainer(), std::move(task_info));
        }
    } catch (const std::exception& error) {
        FileLogger::get_FileLogger()._log("Completion of a failed task threw: %s\n", error.what());
    } catch (...) {
        FileLogger::get_FileLogger()._log("Completion of a failed task threw a non-standard exception\n");
    }
}

}  // namespace KZ
