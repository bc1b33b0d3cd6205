// Decoding a TCP task command and reading a stream request: the operation's
// trace label and which members of a stream request are built.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_task_server_command.h"
#include "Core/kz_task_server_stream_model.h"
#include "Utilities/kz_exception.h"

using KZ::json;

namespace {

const char* const kOps[] = {"sleep",       "stream",     "dev_ctrl", "trace_manage", "modelzoo", "label_dictionary",
                            "system_info", "zoo_manage", "shutdown"};

TEST(CommandDecode, TraceLabelIsOneTextPerOpThatOutlivesTheRequest)
{
    for (const char* op : kOps) {
        // Two op texts alive at once, both gone before the labels are read: a
        // label pointing into an op or a request would differ between the two
        // commands (and one into an op would read freed memory).
        auto first_op = std::make_unique<std::string>(op);
        auto second_op = std::make_unique<std::string>(op);
        const KZ::ServerCommand first = KZ::commandResolve(json{{"op", op}}, *first_op, "127.0.0.1");
        const KZ::ServerCommand second = KZ::commandResolve(json{{"op", op}}, *second_op, "127.0.0.1");
        first_op.reset();
        second_op.reset();
        ASSERT_NE(first.trace_label, nullptr) << op;
        EXPECT_STREQ(first.trace_label, op);
        EXPECT_EQ(first.trace_label, second.trace_label) << op;
        EXPECT_EQ(first.op, op);
    }
}

TEST(CommandDecode, UnknownOpsAreRefused)
{
    for (const char* op : {"", "Sleep", "sleep ", "shutdow", "shutdowns"}) {
        try {
            KZ::commandResolve(json{{"op", op}}, op, "127.0.0.1");
            ADD_FAILURE() << "'" << op << "' accepted";
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
            EXPECT_NE(std::string(error.what()).find("Unsupported op '" + std::string(op) +
                                                     "' requested from client '127.0.0.1'."),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(StreamRequestRead, RootHoldsTheOpVersionNameAndConfig)
{
    for (const char* key : {"op", "VERSION", "name", "config"}) {
        EXPECT_TRUE(KZ::streamRequestMemberRead({}, key)) << key;
    }
    for (const char* key : {"", "Op", "version", "names", "configs", "DEVICE"}) {
        EXPECT_FALSE(KZ::streamRequestMemberRead({}, key)) << key;
    }
}

TEST(StreamRequestRead, ConfigHoldsSectionsAndTheKeysAMergeReads)
{
    const std::vector<std::string> config = {"config"};
    for (const char* key : {"DEVICE", "PRE_PROCESS", "MODEL_PARAMETERS", "POST_PROCESS", "CloudModelName"}) {
        EXPECT_TRUE(KZ::streamRequestMemberRead(config, key)) << key;
    }
    for (const char* key : {"ConfigVersion", "InputW", "device", "OTHER"}) {
        EXPECT_FALSE(KZ::streamRequestMemberRead(config, key)) << key;
    }
    EXPECT_TRUE(KZ::streamRequestMemberRead({"config", "PRE_PROCESS"}, "InputW"));
    EXPECT_TRUE(KZ::streamRequestMemberRead({"config", "MODEL_PARAMETERS"}, "ModelInputW"));
    EXPECT_FALSE(KZ::streamRequestMemberRead({"config", "PRE_PROCESS"}, "ModelInputW"));
    EXPECT_FALSE(KZ::streamRequestMemberRead({"config", "POST_PROCESS"}, "LabelsPath"));
    // Whatever is not a section of the config, or lies outside it, is read whole.
    EXPECT_TRUE(KZ::streamRequestMemberRead({"config", "OTHER"}, "LabelsPath"));
    EXPECT_TRUE(KZ::streamRequestMemberRead({"name"}, "anything"));
    EXPECT_TRUE(KZ::streamRequestMemberRead({"config", "PRE_PROCESS", "InputShape"}, "anything"));
}

}  // namespace
