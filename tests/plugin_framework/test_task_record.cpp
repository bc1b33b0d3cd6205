// The task record: its initial values and its once-only completion.

#include <gtest/gtest.h>

#include "runtime_plugins/include/kz_async_task.h"

namespace {

// Checks a task record on its own: the values it starts with, and what happens to its completion
// when it is called directly, reached through fail(), or never called. The completion lambdas
// write to local variables captured by reference, so the assertions that follow see what arrived.
// These locals are declared before the lambda is set and outlive its use.
TEST(AsyncTaskRecord, NewRecordHasTheInitialValues)
{
    const KZ::AsyncTask task;
    EXPECT_EQ(task.task_id, 0u);
    EXPECT_EQ(task.device_type, "");
    EXPECT_EQ(task.device_mask, 0u);
    EXPECT_EQ(task.eager_batch_size, 1u);
    EXPECT_EQ(task.model_path, "");
    EXPECT_FALSE(task.model_data);
    EXPECT_FALSE(task.params_json);
    EXPECT_TRUE(task.inputs.empty());
    EXPECT_EQ(task.task_info.m_frame, -1);
    EXPECT_EQ(task.task_info.m_job, -1);
    EXPECT_EQ(task.task_info.m_user_data, 0u);
    EXPECT_TRUE(task.task_info.m_timing.is_null());
    EXPECT_EQ(task.task_info.m_error, "");
    EXPECT_FALSE(task.completion);
    EXPECT_TRUE(task.outputs.m_tensors.empty());
    EXPECT_FALSE(task.outputs.m_buffer);
}

TEST(AsyncTaskRecord, DestroyingARecordDoesNotCallItsCompletion)
{
    int calls = 0;
    {
        auto task = std::make_shared<KZ::AsyncTask>();
        // The inner scope holds the only shared_ptr, so the record is gone before calls is
        // checked.
        task->setCompletion([&](KZ::RuntimeAgentIf::TensorContainer&&, KZ::RuntimeAgentIf::TaskInfo&&) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

TEST(AsyncTaskRecord, CompletionRunsOnceWhateverCallsIt)
{
    int calls = 0;
    std::string error;
    KZ::AsyncTask task;
    task.task_info.m_frame = 4;
    task.setCompletion([&](KZ::RuntimeAgentIf::TensorContainer&&, KZ::RuntimeAgentIf::TaskInfo&& info) {
        ++calls;
        error = info.m_error;
    });
    // This first call uses the completion up. The error stays empty because the text of the later
    // fail() no longer reaches the lambda.
    task.completion(KZ::RuntimeAgentIf::TensorContainer(), KZ::RuntimeAgentIf::TaskInfo());
    task.fail("too late");
    task.completion(KZ::RuntimeAgentIf::TensorContainer(), KZ::RuntimeAgentIf::TaskInfo());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, "");
}

TEST(AsyncTaskRecord, FailCarriesTheTextAndContainsACompletionThatThrows)
{
    KZ::AsyncTask task;
    task.task_info.m_frame = 9;
    int32_t frame = -1;
    std::string error;
    task.setCompletion([&](KZ::RuntimeAgentIf::TensorContainer&& outputs, KZ::RuntimeAgentIf::TaskInfo&& info) {
        frame = info.m_frame;
        error = info.m_error;
        EXPECT_TRUE(outputs.m_tensors.empty());
        throw 17;  // not even a standard exception
    });
    task.fail("engine stopped");
    // The 9 shows that fail() passes on the record's own task_info, not a fresh one, whose frame
    // would be -1.
    EXPECT_EQ(frame, 9);
    EXPECT_EQ(error, "engine stopped");
}

TEST(AsyncTaskRecord, FailWithoutCompletionDoesNothing)
{
    KZ::AsyncTask task;
    // With no completion to receive it, the text is still stored in the record's task_info.
    task.fail("nobody listens");
    EXPECT_EQ(task.task_info.m_error, "nobody listens");
}

}  // namespace
