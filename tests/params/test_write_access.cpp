// Construction, typed writes with the changed flag, value semantics of the
// owning document (copies, moves, assignments), merge and the complete view.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"

namespace {

using Params = KZ::ModelParams<KZ::ModelParamsWriteAccess>;
using nlohmann::json;

// ---------------------------------------------------------------------------
// Construction

TEST(ModelParamsConstruction, FromTextOfAnObject)
{
    // Parsing is not a write, so the changed flag starts clear; only a later paramSet or merge
    // that alters a value sets it.
    const Params empty("{}");
    EXPECT_EQ(empty.documentGet(), json::object());
    EXPECT_FALSE(empty.is_dirty());

    const std::string text = R"({"ConfigVersion": 7, "Extra": [1]})";
    const Params from_string(text);
    const Params from_c_string(text.c_str());
    EXPECT_EQ(from_string.ConfigVersion_get(0), 7);
    EXPECT_EQ(from_c_string.documentGet(), from_string.documentGet());
}

TEST(ModelParamsConstruction, TextThatIsNotAnObjectIsRefused)
{
    // Each text is valid JSON, so parsing succeeds and it is the separate check for an object at
    // the top level that refuses it. That is why the error id is ERR_EXECUTION_FAILED here and
    // ERR_PARSING in the next test.
    for (const char* text : {"[1]", "\"text\"", "3", "true", "null"}) {
        try {
            Params params(text);
            // Reached only if the constructor did not throw. ADD_FAILURE is not fatal, so the
            // remaining texts are still tried.
            ADD_FAILURE() << "accepted " << text;
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_EXECUTION_FAILED) << text;
            EXPECT_EQ(error.type(), KZ::ERROR);
            EXPECT_NE(std::string(error.what()).find("ModelParams must be initialized with string containing json object"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(ModelParamsConstruction, MalformedTextRaisesTheParseError)
{
    // An unclosed object, no text at all, two documents in a row and a trailing comma: none of
    // them is one complete JSON document. The library's own exception must come out as a
    // KZException whose text names the module.
    for (const char* text : {"{", "", "{} {}", "{\"a\": 1,}"}) {
        try {
            Params params(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_PARSING) << text;
            EXPECT_NE(std::string(error.what()).find("kz_model_parameters"), std::string::npos) << error.what();
        }
    }
}

TEST(ModelParamsConstruction, NestingIsLimitedSoThatCopiesCannotOverflowTheStack)
{
    // Builds an object holding depth nested arrays, so the whole document is depth + 1 levels
    // deep: nested(2) gives {"ExtraDeviceParams": [[]]}.
    const auto nested = [](size_t depth) {
        return "{\"ExtraDeviceParams\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // At the limit (the object itself is one level): parsed, copied and printed.
    const size_t limit = KZ::JsonHelper::max_nesting_depth;
    const Params at_limit(nested(limit - 1));
    const Params copy(at_limit);
    // dump() writes no space after the colon while nested() does. That space is character 21,
    // after the brace, the 19 characters of the quoted key and the colon, so erasing it makes the
    // two texts comparable.
    EXPECT_EQ(copy.documentGet().dump(), nested(limit - 1).erase(21, 1));

    // Past it, and a 2 MB document: the parse error, never a document that
    // crashes its first copy.
    for (const size_t depth : {limit, size_t(1) << 20}) {
        // With limit arrays the object makes it limit + 1 levels, the first depth refused. The
        // copy stands inside the try block so that a document wrongly let through would also be
        // exercised by a copy, but the constructor has to throw before it.
        try {
            const Params params(nested(depth));
            const Params params_copy(params);
            ADD_FAILURE() << "accepted a nesting depth of " << depth + 1;
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_PARSING) << depth;
            EXPECT_NE(std::string(error.what()).find("kz_model_parameters"), std::string::npos) << error.what();
        }
    }
}

TEST(ModelParamsConstruction, FromADocumentOrAViewCopiesWithoutChecks)
{
    // The text constructor refuses an array at the top level; a document that is already parsed is
    // taken as it is, with no check of its kind.
    json document = json::array({1, 2});
    const Params from_document(document);
    EXPECT_EQ(from_document.documentGet(), document);

    json source = json::parse(R"({"DEVICE": [{"DeviceType": "NPU"}]})");
    const KZ::ModelParamsReadAccess view(source);
    Params from_view(view);
    // The view refers to source, so a constructor that took over the reference instead of copying
    // the document would let this write show up in source.
    from_view.paramSet("DEVICE", "DeviceType", std::string("CPU"), 0);
    EXPECT_EQ(source["DEVICE"][0]["DeviceType"], "NPU");  // a copy, not the source
    EXPECT_EQ(from_view.DeviceType_get(0), "CPU");
}

// ---------------------------------------------------------------------------
// Typed writes

TEST(ParamSet, CreatesSectionAndElementAndSetsDirty)
{
    Params params("{}");
    // Both the section and its element are missing. The write creates the section as an array and
    // puts an object at index 0 to hold the key.
    params.paramSet("DEVICE", "DeviceTimeout_ms", 3000.0, 0);
    EXPECT_EQ(params.documentGet(), json::parse(R"({"DEVICE": [{"DeviceTimeout_ms": 3000.0}]})"));
    // The comparison above treats 3000 and 3000.0 as equal, so the stored kind needs a check of
    // its own.
    EXPECT_TRUE(params.documentGet()["DEVICE"][0]["DeviceTimeout_ms"].is_number_float());
    EXPECT_TRUE(params.is_dirty());

    // The flag stays set until it is cleared by hand. Clearing it here lets the next two writes
    // show that an equal value leaves it alone and a different one sets it.
    params.set_dirty(false);
    params.paramSet("DEVICE", "DeviceTimeout_ms", 3000.0, 0);
    EXPECT_FALSE(params.is_dirty());
    params.paramSet("DEVICE", "DeviceTimeout_ms", 2000.0, 0);
    EXPECT_TRUE(params.is_dirty());
}

TEST(ParamSet, PadsAShortSectionWithNullElements)
{
    Params params(R"({"PRE_PROCESS": [{}]})");
    // The section has one element and index 2 is written, so element 1 is filled with null to keep
    // positions right and element 2 becomes the object that holds the value.
    params.paramSet("PRE_PROCESS", "InputN", 1, 2);
    EXPECT_EQ(params.documentGet()["PRE_PROCESS"], json::parse(R"([{}, null, {"InputN": 1}])"));

    // A null section counts as absent and is replaced by an array. The null element below is
    // likewise replaced by an object.
    Params null_section(R"({"PRE_PROCESS": null})");
    null_section.paramSet("PRE_PROCESS", "InputN", 1, 0);
    EXPECT_EQ(null_section.documentGet()["PRE_PROCESS"], json::parse(R"([{"InputN": 1}])"));

    Params null_element(R"({"PRE_PROCESS": [null]})");
    null_element.paramSet("PRE_PROCESS", "InputN", 1, 0);
    EXPECT_EQ(null_element.documentGet()["PRE_PROCESS"], json::parse(R"([{"InputN": 1}])"));
}

TEST(ParamSet, IndicesBeyondTheBoundAreRefusedAndChangeNothing)
{
    const size_t largest = KZ::ModelParamsWriteAccess::largest_element_index;
    // Values at which careless index arithmetic goes wrong: adding 1 to the largest size_t wraps
    // to 0, 1 << 32 narrows to 0 in 32 bits, and 1 << 31 does not fit a signed 32-bit integer. The
    // last one is the first index past the bound.
    for (const size_t index :
         {std::numeric_limits<size_t>::max(), size_t(1) << 32, size_t(1) << 31, largest + 1}) {
        Params params(R"({"PRE_PROCESS": [{"InputH": 224}]})");
        const json before = params.documentGet();
        try {
            params.paramSet("PRE_PROCESS", "InputN", 3, index);
            ADD_FAILURE() << "index " << index << " accepted";
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER) << index;
            EXPECT_NE(std::string(error.what()).find("element index " + std::to_string(index)), std::string::npos)
                << error.what();
        }
        // The bound has to be checked before the section is padded; otherwise a refused write
        // would still leave null elements behind.
        EXPECT_EQ(params.documentGet(), before) << index;
        EXPECT_FALSE(params.is_dirty()) << index;
        // Reads at that index name no element either.
        EXPECT_FALSE(params.InputN_exist(index)) << index;
    }

    // The largest index itself is written where a read finds it.
    Params params("{}");
    params.paramSet("PRE_PROCESS", "InputN", 3, largest);
    // Writing at index largest into an empty document pads the section with nulls at 0 to largest
    // - 1, hence the size. The padding holds no parameters, so InputN_exist is false for those
    // elements.
    EXPECT_EQ(params.documentGet()["PRE_PROCESS"].size(), largest + 1);
    EXPECT_EQ(params.InputN_get(largest), 3);
    EXPECT_FALSE(params.InputN_exist(largest - 1));
    EXPECT_FALSE(params.InputN_exist(0));
}

TEST(ParamSet, TopLevelWritesIgnoreTheIndex)
{
    Params params("{}");
    // An empty section name and a null one both mean the top level. It has no elements, so 5 and 9
    // neither create an array nor pad anything.
    params.paramSet("", "CloudToken", std::string("secret"), 5);
    params.paramSet(nullptr, "CloudURL", "https://zoo.example", 9);
    EXPECT_EQ(params.documentGet(), json::parse(R"({"CloudToken": "secret", "CloudURL": "https://zoo.example"})"));
}

TEST(ParamSet, StoredKindsFollowTheParameterType)
{
    Params params("{}");
    // paramSet returns the object it was called on, so writes can be chained. The JSON kind
    // follows the C++ type of the value: size_t is stored as unsigned, int as signed.
    params.paramSet("DEVICE", "DeviceMask", size_t{3}, 0)
        .paramSet("DEVICE", "SimulateFail", -2, 0)
        .paramSet("MODEL_PARAMETERS", "LLMTemperature", 0.8f, 0)
        .paramSet("PRE_PROCESS", "InputShape", std::vector<size_t>{1, 2}, 0)
        .paramSet("POST_PROCESS", "Connections", std::map<std::string, std::vector<int>>{{"a", {1}}}, 0)
        .paramSet("", "MeasureTime", true, 0);
    const json& document = params.documentGet();
    EXPECT_TRUE(document["DEVICE"][0]["DeviceMask"].is_number_unsigned());
    EXPECT_TRUE(document["DEVICE"][0]["SimulateFail"].is_number_integer());
    // The library's is_number_integer is true for signed and unsigned numbers alike, so a signed
    // value is only proved by also ruling out the unsigned kind.
    EXPECT_FALSE(document["DEVICE"][0]["SimulateFail"].is_number_unsigned());
    EXPECT_TRUE(document["PRE_PROCESS"][0]["InputShape"][0].is_number_unsigned());
    // Keys come out sorted by byte value, not in the order written, so MODEL_PARAMETERS precedes
    // MeasureTime because 'O' sorts before 'e'. The float 0.8f is widened to double when stored,
    // which prints as 0.800000011920929.
    EXPECT_EQ(document.dump(),
              R"({"DEVICE":[{"DeviceMask":3,"SimulateFail":-2}],"MODEL_PARAMETERS":[{"LLMTemperature":0.800000011920929}],)"
              R"("MeasureTime":true,"POST_PROCESS":[{"Connections":{"a":[1]}}],"PRE_PROCESS":[{"InputShape":[1,2]}]})");
}

TEST(ParamSet, SameFloatAgainIsNoChange)
{
    Params params("{}");
    params.paramSet("MODEL_PARAMETERS", "LLMTemperature", 0.8f, 0);
    params.set_dirty(false);
    // The document now holds 0.8f widened to a double, which is not the double 0.8. The comparison
    // must happen at float precision or against the same widened value, or each repeated write
    // would look like a change.
    params.paramSet("MODEL_PARAMETERS", "LLMTemperature", 0.8f, 0);
    EXPECT_FALSE(params.is_dirty());
    EXPECT_FLOAT_EQ(params.LLMTemperature_get(0), 0.8f);
}

TEST(ParamSet, EqualityPerType)
{
    // One write applied to a freshly prepared document, and whether that write alone should set
    // the changed flag.
    struct Case {
        const char* name;
        std::function<void(Params&)> write;
        bool changes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Stored and new values are compared as values of the parameter's type, not as JSON text: the
    // integers [1, 2] in the document equal the float vector {1, 2}. A double NaN is unequal even
    // to itself, so writing it again always counts as a change.
    const std::vector<Case> cases = {
        {"same int", [](Params& p) { p.paramSet("PRE_PROCESS", "InputN", 4, 0); }, false},
        {"other int", [](Params& p) { p.paramSet("PRE_PROCESS", "InputN", 5, 0); }, true},
        {"same vector", [](Params& p) { p.paramSet("PRE_PROCESS", "InputImgMean", std::vector<float>{1, 2}, 0); },
         false},
        {"longer vector",
         [](Params& p) { p.paramSet("PRE_PROCESS", "InputImgMean", std::vector<float>{1, 2, 3}, 0); }, true},
        {"same map",
         [](Params& p) {
             p.paramSet("POST_PROCESS", "Connections", std::map<std::string, std::vector<int>>{{"a", {1}}}, 0);
         },
         false},
        {"other map",
         [](Params& p) {
             p.paramSet("POST_PROCESS", "Connections", std::map<std::string, std::vector<int>>{{"a", {2}}}, 0);
         },
         true},
        {"same json", [](Params& p) { p.paramSet("DEVICE", "ExtraDeviceParams", json::parse(R"({"x":1})"), 0); },
         false},
        {"other json", [](Params& p) { p.paramSet("DEVICE", "ExtraDeviceParams", json::parse(R"({"x":2})"), 0); },
         true},
        {"same text", [](Params& p) { p.paramSet("", "CloudToken", "t", 0); }, false},
        {"NaN double always written", [nan](Params& p) { p.paramSet("DEVICE", "SimulateTime_ms", nan, 0); }, true},
        // The JSON library counts a stored NaN and a number as equal.
        {"number over NaN json", [](Params& p) { p.paramSet("DEVICE", "CompilerOptions", json(1.0), 0); }, false},
        {"new key", [](Params& p) { p.paramSet("DEVICE", "RuntimeAgent", "X", 0); }, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own document, so a write made by one case cannot alter the starting
        // values of the next.
        Params params(R"({"PRE_PROCESS": [{"InputN": 4, "InputImgMean": [1, 2]}],
                          "POST_PROCESS": [{"Connections": {"a": [1]}}],
                          "DEVICE": [{"ExtraDeviceParams": {"x": 1}}], "CloudToken": "t"})");
        // JSON text has no literal for NaN, so the two NaN values are written after parsing. These
        // writes set the flag, which is why it is cleared before the write under test.
        params.paramSet("DEVICE", "SimulateTime_ms", nan, 0);
        params.paramSet("DEVICE", "CompilerOptions", json(nan), 0);
        params.set_dirty(false);
        c.write(params);
        EXPECT_EQ(params.is_dirty(), c.changes) << c.name;
    }
}

TEST(ParamSet, TypeErrorsLeaveTheDocumentAsItWas)
{
    struct Case {
        const char* document;
        const char* section;
        size_t index;
    };
    // The shapes a write cannot index into or add a key to. An object section is among them,
    // although fullJsonGet treats such a section as element 0.
    const std::vector<Case> cases = {
        {R"({"DEVICE": {"DeviceType": "NPU"}})", "DEVICE", 0},  // section is an object
        {R"({"DEVICE": 3})", "DEVICE", 0},                     // section is a number
        {R"({"DEVICE": [5]})", "DEVICE", 0},                   // element is a number
    };
    for (const auto& c : cases) {
        Params params(c.document);
        const json before = params.documentGet();
        // The JSON library's own type_error reaches the caller here, not a KZException, so code
        // that catches only the latter will not see it.
        EXPECT_THROW(params.paramSet(c.section, "DeviceType", std::string("CPU"), c.index), json::type_error)
            << c.document;
        EXPECT_EQ(params.documentGet(), before) << c.document;
        EXPECT_FALSE(params.is_dirty()) << c.document;
    }
}

// The stored value is read back by the rule of a read before the write
// compares: a value the parameter's type does not take is refused naming the
// parameter, and nothing is written. A fraction is never compared truncated,
// which took writing 3 over 3.5 for no change and left the 3.5 in place.
TEST(ParamSet, AStoredValueTheTypeDoesNotTakeIsRefusedAsInARead)
{
    // named is the exact description expected in the error: parameter, section with index, the
    // kind required and the offending value. For a top-level parameter the section part is left
    // out.
    struct Case {
        const char* document;
        std::function<void(Params&)> write;
        const char* named;
    };
    // In several cases a lenient conversion would make both sides equal and hide the bad value:
    // true converts to 1, 0 to false, and 1.5 truncates to 1, each the very value being written.
    const std::vector<Case> cases = {
        {R"({"DEVICE": [{"DeviceType": 5}]})", [](Params& p) { p.paramSet("DEVICE", "DeviceType", "CPU", 0); },
         "parameter 'DeviceType' in section 'DEVICE[ 0 ]' holds a value of the wrong kind for a string: 5"},
        {R"({"POST_PROCESS": [{"MaxDetections": 3.5}]})",
         [](Params& p) { p.paramSet("POST_PROCESS", "MaxDetections", 3, 0); },
         "parameter 'MaxDetections' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it takes a "
         "32-bit signed integer: 3.5"},
        {R"({"POST_PROCESS": [{"OutputTopK": true}]})",
         [](Params& p) { p.paramSet("POST_PROCESS", "OutputTopK", size_t{1}, 0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a 64-bit unsigned "
         "integer: true"},
        {R"({"PRE_PROCESS": [{}, {"InputN": 1.5}]})", [](Params& p) { p.paramSet("PRE_PROCESS", "InputN", 1, 1); },
         "parameter 'InputN' in section 'PRE_PROCESS[ 1 ]' holds a number that is not whole where it takes a 32-bit "
         "signed integer: 1.5"},
        {R"({"MeasureTime": 0})", [](Params& p) { p.paramSet("", "MeasureTime", false, 0); },
         "parameter 'MeasureTime' holds a value of the wrong kind for a boolean: 0"},
    };
    for (const auto& c : cases) {
        Params params(c.document);
        const json before = params.documentGet();
        // If nothing is thrown this text stays and the search below fails with it in the output.
        // The second handler likewise keeps the text of an exception of another type, so the
        // failure shows what was raised.
        std::string message = "no error";
        try {
            c.write(params);
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER) << c.document;
            message = error.what();
        } catch (const std::exception& error) {
            message = error.what();
        }
        // The line breaks on both sides make this match a whole line of the message, so extra
        // words before or after the description fail the test.
        EXPECT_NE(message.find("\nIncorrect JSON configuration: " + std::string(c.named) + "\n"), std::string::npos)
            << c.document << ": " << message;
        EXPECT_EQ(params.documentGet(), before) << c.document;
        EXPECT_FALSE(params.is_dirty()) << c.document;
    }
    // An integral real compares as the integer it is.
    Params integral(R"({"POST_PROCESS": [{"MaxDetections": 3.0}]})");
    // 3.0 has no fraction, so it reads back as the integer 3, equals the new value and leaves the
    // flag clear.
    integral.paramSet("POST_PROCESS", "MaxDetections", 3, 0);
    EXPECT_FALSE(integral.is_dirty());
}

TEST(ParamSet, WritesThroughAViewOfAForeignDocument)
{
    json document = json::object();
    // The access object refers to the caller's document and holds no copy, so the write is visible
    // in document directly, and document has to outlive access.
    KZ::ModelParamsWriteAccess access(document);
    access.paramSet("POST_PROCESS", "OutputConfThreshold", 0.5, 0);
    EXPECT_DOUBLE_EQ(document["POST_PROCESS"][0]["OutputConfThreshold"].get<double>(), 0.5);
    EXPECT_TRUE(access.is_dirty());
}

// ---------------------------------------------------------------------------
// Value semantics: the views always read and write the object's own document

TEST(ModelParamsValue, CopyHasItsOwnDocumentAndAClearFlag)
{
    Params original(R"({"DEVICE": [{"DeviceType": "NPU"}]})");
    original.paramSet("DEVICE", "EagerBatchSize", size_t{4}, 0);
    // Fatal on purpose: if the original were not dirty, the clear flag of the copy would prove
    // nothing.
    ASSERT_TRUE(original.is_dirty());

    Params copy(original);
    EXPECT_FALSE(copy.is_dirty());
    // Distinct addresses show that the copy owns a document of its own; the writes below then
    // confirm that its views are bound to that one and not to the original's.
    EXPECT_NE(&copy.documentGet(), &original.documentGet());
    copy.paramSet("DEVICE", "DeviceType", std::string("CPU"), 0);
    EXPECT_EQ(original.DeviceType_get(0), "NPU");
    EXPECT_EQ(copy.DeviceType_get(0), "CPU");
    EXPECT_EQ(copy.EagerBatchSize_get(0), 4u);
}

TEST(ModelParamsValue, MoveConstructionBindsTheViewsToTheNewDocument)
{
    Params source(R"({"DEVICE": [{"DeviceType": "NPU"}]})");
    source.paramSet("DEVICE", "EagerBatchSize", size_t{4}, 0);
    // Taken before the move, to show later that the contents moved while each object kept its own
    // document in place.
    const json* source_document = &source.documentGet();

    Params moved(std::move(source));
    EXPECT_NE(&moved.documentGet(), source_document);
    EXPECT_FALSE(moved.is_dirty());
    EXPECT_EQ(moved.DeviceType_get(0), "NPU");

    // The typed getter and documentGet must both see this write. Views still bound to the source
    // after the move would read or write the wrong document.
    moved.paramSet("DEVICE", "DeviceType", std::string("CPU"), 0);
    EXPECT_EQ(moved.DeviceType_get(0), "CPU");
    EXPECT_EQ(moved.documentGet()["DEVICE"][0]["DeviceType"], "CPU");

    // The source is left an empty document that its own views still reach.
    EXPECT_EQ(&source.documentGet(), source_document);
    EXPECT_EQ(source.documentGet(), json::object());
    // Writing to the moved-from object proves that its views still reach its own document, and the
    // check on moved proves that the two share nothing.
    source.paramSet("", "CloudToken", "x", 0);
    EXPECT_FALSE(moved.CloudToken_exist(0));
}

TEST(ModelParamsValue, AssignmentReplacesTheDocumentOnly)
{
    Params target(R"({"CloudToken": "old"})");
    target.paramSet("", "CloudURL", "u", 0);
    ASSERT_TRUE(target.is_dirty());
    // The views are bound to the document at this address, so assignment must replace the contents
    // and leave the document where it is.
    const json* target_document = &target.documentGet();

    const Params other(R"({"CloudToken": "copied"})");
    target = other;
    EXPECT_EQ(&target.documentGet(), target_document);
    EXPECT_TRUE(target.is_dirty());  // the flag is left as it was
    EXPECT_EQ(target.CloudToken_get(0), "copied");
    target.paramSet("", "CloudToken", "changed", 0);
    EXPECT_EQ(other.CloudToken_get(0), "copied");

    // The copy assignment above kept a set flag; starting from a clear one shows that move
    // assignment does not set it either.
    target.set_dirty(false);
    Params temporary_source(R"({"CloudToken": "moved"})");
    const json* temporary_document = &temporary_source.documentGet();
    target = std::move(temporary_source);
    EXPECT_EQ(&target.documentGet(), target_document);
    EXPECT_FALSE(target.is_dirty());
    EXPECT_EQ(target.CloudToken_get(0), "moved");
    target.paramSet("", "CloudToken", "again", 0);
    EXPECT_EQ(target.documentGet()["CloudToken"], "again");
    EXPECT_EQ(temporary_source.documentGet(), json::object());
    EXPECT_EQ(&temporary_source.documentGet(), temporary_document);

    // A move leaves its source an empty object, as checked above, so without special care a
    // self-move would wipe the target.
    target = std::move(target);  // self-move keeps the document
    EXPECT_EQ(target.CloudToken_get(0), "again");
}

TEST(ModelParamsValue, ElementsOfAGrowingVectorKeepTheirOwnDocuments)
{
    std::vector<Params> all;
    for (int i = 0; i < 20; ++i) {
        // No capacity is reserved, so the vector reallocates as it grows and its elements are
        // constructed anew in other storage. Views that kept pointing at the old storage would
        // dangle.
        all.emplace_back("{\"ConfigVersion\": " + std::to_string(i) + "}");
    }
    // Writing starts only once all growth is over, and each element gets a different value, so
    // element 3 must read 103. Elements sharing a document would show each other's numbers.
    for (int i = 0; i < 20; ++i) {
        all[static_cast<size_t>(i)].paramSet("", "ConfigVersion", i + 100, 0);
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(all[static_cast<size_t>(i)].ConfigVersion_get(0), i + 100);
        EXPECT_EQ(all[static_cast<size_t>(i)].documentGet()["ConfigVersion"], i + 100);
    }
}

// ---------------------------------------------------------------------------
// Merge

TEST(Merge, CopiesOnlyRuntimeOverridableParameters)
{
    Params params(R"({"POST_PROCESS": [{"OutputConfThreshold": 0.3, "LabelsPath": "mine.json"}]})");
    // Of these keys only OutputConfThreshold may be overridden. LabelsPath is a known parameter
    // but keeps the target's value, and Checksum and Unknown are not added.
    params.merge(json::parse(R"({"POST_PROCESS": [{"OutputConfThreshold": 0.5, "LabelsPath": "theirs.json"}],
                                 "Checksum": "abc", "Unknown": 1})"));
    EXPECT_EQ(params.documentGet(),
              json::parse(R"({"POST_PROCESS": [{"OutputConfThreshold": 0.5, "LabelsPath": "mine.json"}]})"));
    EXPECT_TRUE(params.is_dirty());
}

TEST(Merge, PreProcessValuesGoToTheInputsBothDocumentsHave)
{
    struct Case {
        const char* target;
        const char* other;
        const char* expected_pre_process;
    };
    // Element 0 of the other document, fallback included, decides whether a key is merged at all.
    // If so, it is written to each element both documents have, and an element lacking it gets the
    // value a read returns, here the default 0. A null target section stays null, though a direct
    // paramSet would replace it.
    const std::vector<Case> cases = {
        {R"({"PRE_PROCESS": [{}, {}]})", R"({"PRE_PROCESS": [{"InputW": 320}]})", R"([{"InputW": 320}, {}])"},
        {R"({"PRE_PROCESS": [{}, {}]})", R"({"PRE_PROCESS": [{"InputW": 320}, {}]})",
         R"([{"InputW": 320}, {"InputW": 0}])"},
        // Through the other document's fallback into MODEL_PARAMETERS.
        {"{}", R"({"MODEL_PARAMETERS": [{"ModelInputW": 320}]})", R"([{"InputW": 320}])"},
        {R"({"PRE_PROCESS": [{}, {}]})", R"({"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{"ModelInputW": 8}]})",
         R"([{"InputW": 8}, {"InputW": 0}])"},
        // Present only at element 1 of the other document: not merged.
        {R"({"PRE_PROCESS": [{}, {}]})", R"({"PRE_PROCESS": [{}, {"InputW": 320}]})", R"([{}, {}])"},
        {R"({"PRE_PROCESS": null})", R"({"PRE_PROCESS": [{"InputW": 320}]})", "null"},
    };
    for (const auto& c : cases) {
        Params params(c.target);
        params.merge(json::parse(c.other));
        EXPECT_EQ(params.documentGet()["PRE_PROCESS"], json::parse(c.expected_pre_process))
            << c.target << " <- " << c.other;
    }
}

TEST(Merge, SectionsOtherThanPreProcessUseElementZeroWithoutFallback)
{
    // Only element 0 is merged, so the second device stays CPU although the other document has GPU
    // there. The LLMTopK held in an object section is not picked up either.
    Params params(R"({"DEVICE": [{"DeviceType": "CPU"}, {"DeviceType": "CPU"}]})");
    params.merge(json::parse(R"({"DEVICE": [{"DeviceType": "NPU"}, {"DeviceType": "GPU"}],
                                 "MODEL_PARAMETERS": {"LLMTopK": 3}, "CloudModelName": "org/zoo/m"})"));
    EXPECT_EQ(params.documentGet(), json::parse(R"({"DEVICE": [{"DeviceType": "NPU"}, {"DeviceType": "CPU"}],
                                                   "CloudModelName": "org/zoo/m"})"));
}

TEST(Merge, NothingToMergeChangesNothing)
{
    const char* const text = R"({"DEVICE": [{"DeviceType": "NPU"}], "ConfigVersion": 3})";
    // Both starting states are needed: a merge that writes nothing must neither set a clear flag
    // nor clear a set one.
    for (const bool dirty : {false, true}) {
        Params params(text);
        params.set_dirty(dirty);
        params.merge(json::parse(R"({"ConfigVersion": 9, "DEVICE": [{"SupportedDeviceTypes": "X"}]})"));
        EXPECT_EQ(params.documentGet(), json::parse(text));
        EXPECT_EQ(params.is_dirty(), dirty);
    }
    Params params(text);
    // DeviceType may be overridden, as the test above shows, but an equal value is no change, just
    // as with paramSet.
    params.merge(json::parse(R"({"DEVICE": [{"DeviceType": "NPU"}]})"));  // the same value
    EXPECT_FALSE(params.is_dirty());
}

TEST(Merge, FloatsAndJsonValuesKeepTheirKinds)
{
    Params params("{}");
    // Values pass through the parameter's C++ type and are not copied as JSON nodes, so 0.8
    // arrives as the widened float 0.800000011920929. The JSON-valued CompilerOptions is taken
    // over whole.
    params.merge(json::parse(R"({"MODEL_PARAMETERS": [{"LLMTemperature": 0.8, "CompilerOptions": {"o": [1]}}],
                                 "DEVICE": [{"DeviceMask": 6}]})"));
    EXPECT_EQ(params.documentGet().dump(),
              R"({"DEVICE":[{"DeviceMask":6}],"MODEL_PARAMETERS":[{"CompilerOptions":{"o":[1]},"LLMTemperature":0.800000011920929}]})");
    EXPECT_TRUE(params.documentGet()["DEVICE"][0]["DeviceMask"].is_number_unsigned());
}

TEST(Merge, WrongKindRaisesAndKeepsEarlierWrites)
{
    Params params(R"({"DEVICE": [{"FrameQueueDepth": "deep"}]})");
    try {
        // The bad value is in the target: the stored "deep" is read for comparison before 4 can be
        // written. CloudToken is handled earlier and stays written, so a failed merge is not
        // rolled back, and a caller who needs all or nothing has to merge into a copy.
        params.merge(json::parse(R"({"CloudToken": "t", "DEVICE": [{"FrameQueueDepth": 4}]})"));
        ADD_FAILURE() << "no error raised";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_NE(std::string(error.what())
                      .find("\nIncorrect JSON configuration: parameter 'FrameQueueDepth' in section 'DEVICE[ 0 ]' "
                            "holds a value of the wrong kind for a 64-bit unsigned integer: \"deep\"\n"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(params.documentGet()["CloudToken"], "t");
    // A value of the other document is read by the same rule.
    Params target("{}");
    // This time the bad value is in the other document. It is read before the target is touched,
    // so not even an empty section is created.
    EXPECT_THROW(target.merge(json::parse(R"({"POST_PROCESS": [{"OutputTopK": 2.5}]})")), KZException);
    EXPECT_FALSE(target.documentGet().contains("POST_PROCESS"));
}

TEST(Merge, KeysReadAreTheOverridableOnesAndThoseTheyFallBackTo)
{
    // read is the answer expected from overridesKeyRead: whether a merge can look at this key in
    // this section, either directly or as a fallback source.
    struct Case {
        const char* section;
        const char* key;
        bool read;
    };
    // Section and key must match together and in full: InputWidth is refused although InputW is a
    // prefix of it, and ModelInputW counts only under MODEL_PARAMETERS.
    const Case cases[] = {
        // Overridable: the first and the last key in (section, name) order, and one between.
        {"", "CloudModelName", true}, {"PRE_PROCESS", "InputW", true}, {"DEVICE", "DeviceType", true},
        // Not overridable, but InputW falls back to it.
        {"MODEL_PARAMETERS", "ModelInputW", true},
        // Not overridable, and only keys that are not overridable fall back to them.
        {"MODEL_PARAMETERS", "ModelQuantEn", false}, {"", "ConfigVersion", false},
        {"POST_PROCESS", "LabelsPath", false},
        // A key is read in its own section only.
        {"PRE_PROCESS", "ModelInputW", false}, {"", "InputW", false}, {"OTHER", "InputW", false},
        // Names of no parameter.
        {"PRE_PROCESS", "None", false}, {"PRE_PROCESS", "", false}, {"PRE_PROCESS", "InputWidth", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KZ::overridesKeyRead(c.section, c.key), c.read) << c.section << " / " << c.key;
    }
}

// ---------------------------------------------------------------------------
// Complete view

std::string goldenText(const std::string& name)
{
    // A file that cannot be opened yields an empty string, not an error here; the caller then
    // fails when it parses the empty text.
    std::ifstream in(std::string(KZ_PARAMS_TEST_DATA) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FullJson, OfAnEmptyDocument)
{
    const Params params("{}");
    const json view = params.fullJsonGet();
    const json golden = json::parse(goldenText("full_view_empty.json"));
    EXPECT_EQ(view, golden);
    // The value comparison above ignores the difference between 1 and 1.0; comparing the text also
    // pins number kinds and layout. The golden file therefore needs an indent of 2 and exactly one
    // final line break.
    EXPECT_EQ(view.dump(2) + "\n", goldenText("full_view_empty.json"));
    EXPECT_EQ(params.documentGet(), json::object());  // the document itself is unchanged
}

TEST(FullJson, FillsEveryElementOfADeviceSection)
{
    const Params params(R"({"DEVICE": [{}]})");
    const json device = params.fullJsonGet()["DEVICE"][0];
    // One empty element is enough to receive all 13 device parameters with their defaults.
    // 18446744073709551615 is the largest 64-bit unsigned value, every bit set.
    EXPECT_EQ(device, json::parse(R"({
        "DeviceType": "CPU", "RuntimeAgent": "Q3V", "DeviceMask": 18446744073709551615,
        "DeviceTimeout_ms": -1.0, "EagerBatchSize": 8, "FrameQueueDepth": 8, "ExtraDeviceParams": {},
        "ThreadPackSize": 2, "SimulateAbort": false, "SimulateFail": 0, "SimulateParams": false,
        "SimulateTime_ms": 0.0, "SimulatePreprocessor": false})"));
    // The library compares signed with unsigned numbers by casting, so a stored -1 would pass the
    // equality check above; only the kind tells them apart.
    EXPECT_TRUE(device["DeviceMask"].is_number_unsigned());
    EXPECT_TRUE(device["DeviceTimeout_ms"].is_number_float());
}

TEST(FullJson, PreProcessElementsReadThroughFallbacks)
{
    // Element 0 has no InputH and takes 224 from ModelInputH, while element 1 keeps its own 5.
    // InputN has no value anywhere and gets its default 0.
    const Params params(R"({"PRE_PROCESS": [{}, {"InputH": 5}], "MODEL_PARAMETERS": [{"ModelInputH": 224}]})");
    const json view = params.fullJsonGet();
    EXPECT_EQ(view["PRE_PROCESS"][0]["InputH"], 224);
    EXPECT_EQ(view["PRE_PROCESS"][0]["InputN"], 0);
    EXPECT_EQ(view["PRE_PROCESS"][1]["InputH"], 5);
    EXPECT_EQ(view["PRE_PROCESS"][0]["InputShape"], json::array());
    // The sizes pin which parameters belong to the view, so adding one to the subset means
    // updating them. The 8 below includes the ModelInputH already stored in the document.
    EXPECT_EQ(view["PRE_PROCESS"][0].size(), 10u);
    // MODEL_PARAMETERS gets its own members of the subset, not the fallback sources.
    EXPECT_EQ(view["MODEL_PARAMETERS"][0].size(), 8u);
    EXPECT_EQ(view["MODEL_PARAMETERS"][0]["LLMTemperature"].dump(), "0.800000011920929");
}

TEST(FullJson, KeepsExistingValuesAndForeignKeys)
{
    // CloudToken and OutputConfThreshold hold kinds their types would not take. The view fills in
    // only missing keys and never reads these, so they come through unchanged without an error.
    const Params params(R"({"CloudToken": 5, "Custom": {"a": 1},
                            "POST_PROCESS": [{"OutputConfThreshold": "odd", "LabelsPath": "l.json"}]})");
    const json view = params.fullJsonGet();
    EXPECT_EQ(view["CloudToken"], 5);
    EXPECT_EQ(view["Custom"], json::parse(R"({"a": 1})"));
    EXPECT_EQ(view["POST_PROCESS"][0]["OutputConfThreshold"], "odd");
    EXPECT_EQ(view["POST_PROCESS"][0]["LabelsPath"], "l.json");
    // This default equals the double 0.6 exactly, so it was not widened from a float as the
    // LLMTemperature default is.
    EXPECT_EQ(view["POST_PROCESS"][0]["OutputNMSThreshold"], 0.6);
    EXPECT_EQ(view["CloudModelName"], "");
}

TEST(FullJson, ObjectSectionsAreElementZeroAndOtherKindsAreLeftAlone)
{
    // The object section is filled in place and stays an object: DeviceType plus 12 defaults make
    // the 13 members. A null section is left null, while a null element inside an array is filled.
    const Params params(R"({"DEVICE": {"DeviceType": "NPU"}, "POST_PROCESS": 7, "PRE_PROCESS": [null, 3],
                            "MODEL_PARAMETERS": null})");
    const json view = params.fullJsonGet();
    EXPECT_EQ(view["DEVICE"]["DeviceType"], "NPU");
    EXPECT_EQ(view["DEVICE"]["RuntimeAgent"], "Q3V");
    EXPECT_EQ(view["DEVICE"].size(), 13u);
    EXPECT_EQ(view["POST_PROCESS"], 7);
    EXPECT_EQ(view["MODEL_PARAMETERS"], nullptr);
    EXPECT_EQ(view["PRE_PROCESS"][0]["InputColorSpace"], "RGB");  // a null element becomes an object
    EXPECT_EQ(view["PRE_PROCESS"][1], 3);
}

TEST(FullJson, StoredValueOfTheWrongKindRaises)
{
    // InputH is missing, so its value has to be read from ModelInputH, and that read applies the
    // kind check. The error names the parameter that holds the bad value, not the one being filled
    // in.
    const Params params(R"({"PRE_PROCESS": [{}], "MODEL_PARAMETERS": [{"ModelInputH": "tall"}]})");
    try {
        params.fullJsonGet();
        ADD_FAILURE() << "no error raised";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_NE(std::string(error.what()).find("parameter 'ModelInputH' in section 'MODEL_PARAMETERS[ 0 ]' holds a "
                                                 "value of the wrong kind"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
