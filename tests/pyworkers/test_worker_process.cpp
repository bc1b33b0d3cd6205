// Argument strings, port sequences, worker counts and script paths: the
// pieces of starting a worker that need no process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_client.h"
#include "Core/PrePostProcessors/kz_postprocess_client_auth.h"
#include "Core/PrePostProcessors/kz_postprocess_client_process.h"
#include "Core/PrePostProcessors/kz_postprocess_client_worker.h"
#include "Core/PrePostProcessors/kz_postprocess_python.h"
#include "tests/pyworkers/pyworkers_test_support.h"

namespace {

using Words = std::vector<std::string>;

TEST(WorkerArguments, SplitLikeAShell)
{
    const struct {
        const char* text;
        Words words;
    } cases[] = {
        {R"(a 'b c' d\ e '' f)", {"a", "b c", "d e", "f"}},
        {R"('say "hi"' "it's")", {R"(say "hi")", "it's"}},
        {"  lead\t\ttrail  ", {"lead", "trail"}},
        {R"("a\"b" 'c\'d')", {R"(a"b)", "c'd"}},
        {R"(x\)", {"x"}},
        {R"(\\ "")", {R"(\)"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KZ::argumentStringSplit(c.text), c.words) << c.text;
    }
}

TEST(WorkerArguments, QuotedWordsComeBackUnchanged)
{
    // One word for each kind of character that needs care: a blank, both quote characters, a
    // backslash and a tab. The last word needs no quoting at all.
    const Words words = {"/opt/my models/pproc_worker.py", R"(it's "quoted")", R"(back\slash)", "tab\there",
                         "plain-word_1.0"};
    std::string text;
    for (const std::string& word : words) {
        // The blank after the last word adds nothing to the result, because the splitter ignores
        // trailing blanks.
        text += KZ::argumentQuote(word) + " ";
    }
    // Quoting is checked only through the splitter, so the quoting style may change as long as
    // both functions still agree.
    EXPECT_EQ(KZ::argumentStringSplit(text), words) << text;
    // A plain word must stay bare. The literal command line expected in ArgumentStringOfAWorker
    // relies on this, as it contains no quotes.
    EXPECT_EQ(KZ::argumentQuote("plain-word_1.0"), "plain-word_1.0");
}

TEST(WorkerArguments, ArgumentStringOfAWorker)
{
    KZ::WorkerArguments arguments;
    arguments.script_path = "/m/pproc_worker.py";
    arguments.parent_pid = 4242;
    arguments.port = 6121;
    arguments.protocol = "tcp";
    arguments.ipc_dir = "tmp";
    arguments.memory_limit_MB = 2048;
    arguments.time_limit_sec = 4.0f;
    EXPECT_EQ(KZ::workerArgumentString(arguments),
              "/m/pproc_worker.py --parent_pid 4242 --port_id 6121 --protocol tcp --ipc_dir tmp --memory_limit_MB "
              "2048 --time_limit_sec 4.000000");

    // Blanks and quotes in values survive; an empty value keeps its place.
    arguments.script_path = "/my 'models'/pproc_worker.py";
    // The splitter drops empty quoted words, so a separate empty value would be lost and
    // --memory_limit_MB would move into its place. Joining it to the option as --ipc_dir= keeps
    // one word that survives the split.
    arguments.ipc_dir = "";
    EXPECT_EQ(KZ::argumentStringSplit(KZ::workerArgumentString(arguments)),
              (Words{"/my 'models'/pproc_worker.py", "--parent_pid", "4242", "--port_id", "6121", "--protocol", "tcp",
                     "--ipc_dir=", "--memory_limit_MB", "2048", "--time_limit_sec", "4.000000"}));
}

TEST(WorkerPorts, SequencesStayInTheAllowedRange)
{
    // The sequence starts at the current port and goes up by step to 6219 at most: from 6123 by 4
    // the 25th port is 6123 + 24 * 4 = 6219. A current of -1 with step 4 starts at 6123, and a
    // start beyond the range, such as 6220, gives an empty list instead of wrapping round.
    const struct {
        int current;
        int step;
        std::vector<int> first_ports;
        size_t count;
    } cases[] = {
        {6120, 4, {6120, 6124, 6128}, 25},
        {6123, 4, {6123, 6127}, 25},
        {6219, 4, {6219}, 1},
        {-1, 4, {6123, 6127, 6131}, 25},  // after a start that used up its sequence
        {6121, 1, {6121, 6122}, 99},
        {6220, 1, {}, 0},
    };
    for (const auto& c : cases) {
        const std::vector<int> ports = KZ::workerPortsGet(c.current, c.step);
        // Must be an ASSERT: the next loop indexes ports without a check, and first_ports never
        // holds more entries than count.
        ASSERT_EQ(ports.size(), c.count) << c.current << " step " << c.step;
        for (size_t i = 0; i < c.first_ports.size(); ++i) {
            EXPECT_EQ(ports[i], c.first_ports[i]);
        }
        // Covers the tail of the sequence, which first_ports does not list.
        for (const int port : ports) {
            EXPECT_GE(port, 6120);
            EXPECT_LE(port, 6219);
        }
    }
}

TEST(WorkerPool, WorkerCountIsHalfTheThreadsAndNeverNone)
{
    // A request of -1 takes half the threads, rounded down but at least 1: 8 gives 4, 3 gives 1,
    // and 1 or 0 is raised to 1. Zero threads matters because std::thread::hardware_concurrency
    // may return 0 when the number is unknown. An explicit request is kept as it is, even 0.
    const struct {
        int requested;
        unsigned threads;
        int expected;
    } cases[] = {{-1, 8, 4}, {-1, 1, 1}, {-1, 0, 1}, {-1, 3, 1}, {2, 8, 2}, {0, 8, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(KZ::postprocessWorkerCountGet(c.requested, c.threads), c.expected)
            << c.requested << " of " << c.threads;
    }
}

std::string hexOf(const KZ::ProofBytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t value : bytes) {
        // The high half of the byte comes first, so 0xb0 becomes "b0" and a 32-byte digest becomes
        // the 64 lower-case digits that the cases list.
        text += digits[value >> 4];
        text += digits[value & 0xfu];
    }
    return text;
}

TEST(WorkerProofs, KeyedHashIsHmacSha256)
{
    // The test cases 1 and 2 of RFC 4231.
    const struct {
        std::string key;
        std::string message;
        const char* digest;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(KZ::hmacSha256(c.key, KZ::ProofBytes(c.message.begin(), c.message.end()))), c.digest);
    }
}

TEST(WorkerProofs, SecretsAreFreshAndProofsAndTokensNeverCoincide)
{
    const std::string secret = KZ::workerSecretMake();
    // 64 hexadecimal digits stand for 32 bytes. The protocol tests check for the same length when
    // they read a worker's secret.
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(KZ::workerSecretMake(), secret);

    const KZ::ProofBytes challenge = KZ::randomBytesGet(32);
    const KZ::ProofBytes proof = KZ::workerProofGet(secret, challenge);
    EXPECT_TRUE(KZ::proofEqual(proof, KZ::workerProofGet(secret, challenge)));
    EXPECT_FALSE(KZ::proofEqual(proof, KZ::workerProofGet(KZ::workerSecretMake(), challenge)));
    EXPECT_FALSE(KZ::proofEqual(proof, KZ::ProofBytes()));
    // Two empty proofs count as different, so a proof missing on both sides can never pass as a
    // match.
    EXPECT_FALSE(KZ::proofEqual(KZ::ProofBytes(), KZ::ProofBytes()));
    // Tokens depend on the number and the action.
    const KZ::ProofBytes token = KZ::requestTokenGet(secret, 1, "forward");
    EXPECT_FALSE(KZ::proofEqual(token, KZ::requestTokenGet(secret, 2, "forward")));
    EXPECT_FALSE(KZ::proofEqual(token, KZ::requestTokenGet(secret, 1, "add_pp")));
}

TEST(PythonFile, RelativeJoinsTheBasePathAbsoluteStays)
{
    // A relative path is joined and then normalised, so ./post/../decode.py loses its detour. An
    // absolute path is returned untouched, which is why /srv/m/../x.py keeps its dots.
    const struct {
        const char* file;
        const char* expected;
    } cases[] = {
        {"post/decode.py", "/opt/kz/post/decode.py"},
        {"./post/../decode.py", "/opt/kz/decode.py"},
        {"/srv/m/decode.py", "/srv/m/decode.py"},
        {"/srv/m/../x.py", "/srv/m/../x.py"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KZ::pythonFileResolve(c.file, "/opt/kz/").string(), c.expected) << c.file;
    }
}

TEST(PythonFile, RelativeLeavingTheBasePathIsRefused)
{
    // What counts is where the path ends up, not whether it contains dots: post/../../x.py climbs
    // one level above the base. "." and "a/.." end at the base directory itself and are refused
    // with the same message.
    for (const char* file : {"../x.py", "post/../../x.py", "..", ".", "a/.."}) {
        pwtest::expectKZError([&] { KZ::pythonFileResolve(file, "/opt/kz/"); }, KZ::ERR_INCORRECT_PARAMETER,
                              "lies outside the base path");
    }
    // An empty name gets its own message, so a forgotten setting is not reported as a path outside
    // the base.
    pwtest::expectKZError([] { KZ::pythonFileResolve("", "/opt/kz/"); }, KZ::ERR_INCORRECT_PARAMETER,
                          "PythonPostprocess: Python file is not specified");
}

}  // namespace
