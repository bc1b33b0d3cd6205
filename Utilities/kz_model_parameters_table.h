/*
 * Supplies a single parameter list as an X-macro, together with the small decoder macros that turn
 * the words in its columns into C++ types, section keys and bools. A user passes its own macro as
 * X, receives one call per row, and applies the decoders to the columns it needs; the
 * ModelParamsReadAccess class does so to declare its accessors. The fallback column names another
 * row, so rows form chains that a read follows at one element index: InputScaleEn, then
 * InputNormEn, then InputImgNormEn. A row and its fallback must decode to the same C++ type,
 * because paramGet takes the fallback as a Getter of its own T.
 */
#pragma once
// The declared model parameters, written down once.
//
// KZ_MODEL_PARAMETERS_TABLE(X) expands X once per parameter, in declaration
// order, as
//
//   X(name, section, type, mandatory, overridable, fallback, default...)
//
//   name         the JSON key, also the stem of the accessors name_get / name_exist
//   section      TOP (top-level key, no element index), DEVICE, PRE_PROCESS,
//                MODEL_PARAMETERS or POST_PROCESS; KZ_PARAM_SECTION(section)
//                gives the section key ("" for TOP)
//   type         int, bool, uint64, float, double, string, json, uint64_vec,
//                float_vec, double_vec, int_vec, int_vec3, string_vec,
//                int_vec_map; KZ_PARAM_TYPE(type) gives the C++ type
//   mandatory    MANDATORY (reading it when absent raises; the default is not
//                used for reads) or OPTIONAL; KZ_PARAM_MANDATORY(m) gives a bool
//   overridable  OVERRIDABLE for members of the runtime-overridable subset that
//                the merge copies and the complete view fills in, else
//                NOT_OVERRIDABLE; KZ_PARAM_OVERRIDABLE(o) gives a bool
//   fallback     the parameter read, at the same element index, when this one
//                is absent, or None
//   default      an initializer of the C++ type (the last, variadic argument, so
//                that braced lists may hold commas)
//
// The accessors, the merge and the complete view are generated from this one
// list, and so is anything else that enumerates the parameters (the Python
// properties); add or change a parameter only here.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Utilities/kz_json_helpers.h"

namespace KZ {
namespace param_type {

using uint64 = size_t;
using string = std::string;
using json = ::KZ::json;
using uint64_vec = std::vector<size_t>;
using float_vec = std::vector<float>;
using double_vec = std::vector<double>;
using int_vec = std::vector<int>;
using int_vec3 = std::vector<std::vector<std::vector<int>>>;
using string_vec = std::vector<std::string>;
using int_vec_map = std::map<std::string, std::vector<int>>;

}  // namespace param_type
}  // namespace KZ

// Column decoders. Tokens are pasted, never expanded, so that a stray macro of
// the same name cannot change the table's meaning.
#define KZ_PARAM_TYPE(type) KZ_PARAM_TYPE_##type
// Each type word used in the table needs a line in this group. For the ConfigVersion row,
// KZ_PARAM_TYPE(int) pastes to KZ_PARAM_TYPE_int and then becomes int, giving "int
// ConfigVersion_get(size_t index) const;". A word without a line stays an unknown identifier and
// the accessor declaration does not compile. The chosen type also sets what a read accepts: with a
// 32-bit int, a stored 3000000000 for MaxDetections raises error id 5, and so do 100.5 and true.
#define KZ_PARAM_TYPE_int int
// A getter's false does not tell whether the key was stored as false or is absent and defaulted;
// the matching name_exist separates the two. A stored false counts as present, so InputScaleEn set
// to false ends the lookup even when InputNormEn is true.
#define KZ_PARAM_TYPE_bool bool
// Moving a row between float and double changes the accessor's return type and the precision of
// its value: 0.3 held as a float and widened back to double is about 0.300000012, which no longer
// compares equal to the double 0.3.
#define KZ_PARAM_TYPE_float float
// The coefficient defaults written 1.0 / 255 depend on the floating-point 1.0: they give about
// 0.0039216, while 1 / 255 would be an integer division with the result 0.
#define KZ_PARAM_TYPE_double double
// This resolves to size_t, so its width follows the platform. With a 64-bit size_t, the DeviceMask
// default has all 64 bits set and is the largest value the type holds. A negative number lies
// outside the range, so a stored -1 for OutputTopK raises on reading instead of wrapping to a huge
// count. The leading :: lets the macro be used from any namespace.
#define KZ_PARAM_TYPE_uint64 ::KZ::param_type::uint64
// The getter returns std::string by value, so the caller keeps its own text whatever happens to
// the document later. The defaults in the table are plain literals, which have to become this type
// before they can serve as paramGet's const T& default_value.
#define KZ_PARAM_TYPE_string ::KZ::param_type::string
// The rows of this type default to json::object(), an empty object. A default-constructed json is
// null instead, for which is_object() is false, so replacing the default with {} or json() would
// change what callers get when the key is absent.
#define KZ_PARAM_TYPE_json ::KZ::param_type::json
// InputShape is the one row of this type. It has no fallback, so an absent key reads as an empty
// vector; the step from there to InputN/H/W/C is made by modelShapeGet, not by InputShape_get.
#define KZ_PARAM_TYPE_uint64_vec ::KZ::param_type::uint64_vec
// An absent list with no fallback value reads as an empty vector, so check the size before
// indexing. Fallback works on the whole list, not per entry: an InputNormMean with one number
// replaces a three-number InputImgMean completely and is not filled up from it.
#define KZ_PARAM_TYPE_float_vec ::KZ::param_type::float_vec
#define KZ_PARAM_TYPE_double_vec ::KZ::param_type::double_vec
// The default of OutputYoloStrides shows why the last column is variadic. Braces do not protect
// commas from the preprocessor, so {8, 16, 32} arrives as three arguments, "{8", "16" and "32}",
// after the six named ones. Only __VA_ARGS__ joins them back into one initializer; an X with a
// single named default parameter would fail to compile on this row.
#define KZ_PARAM_TYPE_int_vec ::KZ::param_type::int_vec
// Three nested levels of arrays: [[[10, 13], [16, 30]]] becomes a vector of size 1 holding a
// vector of size 2 whose members have 2 ints each. The inner vectors may differ in length, and the
// {} default leaves even the outermost one empty, so check sizes at each level.
#define KZ_PARAM_TYPE_int_vec3 ::KZ::param_type::int_vec3
#define KZ_PARAM_TYPE_string_vec ::KZ::param_type::string_vec
// The alias hides the comma inside std::map<std::string, std::vector<int>>. Spelled out here, that
// comma would split the type into two arguments as soon as the decoded type were passed on to
// another function-like macro. Being a std::map, the value iterates in sorted key order, not in
// the order written in the document.
#define KZ_PARAM_TYPE_int_vec_map ::KZ::param_type::int_vec_map

// Yields the section argument that paramGet and paramExist expect, for example
// KZ_PARAM_SECTION(PRE_PROCESS) becomes "PRE_PROCESS". Turning the word into text with # would not
// do, since TOP would then name a section called "TOP" instead of the document's top level.
#define KZ_PARAM_SECTION(section) KZ_PARAM_SECTION_##section
// Accessors of TOP rows still take an index, because all rows share one signature, but it has no
// effect: CloudURL_get(0) and CloudURL_get(3) read the same key.
#define KZ_PARAM_SECTION_TOP ""
// The literal is the key looked up in documents, so changing it here hides the section in existing
// ones. No error would show it for this section: its rows are all optional without a fallback, so
// EagerBatchSize would simply read as 8 and DeviceType as "CPU".
#define KZ_PARAM_SECTION_DEVICE "DEVICE"
// Rows with a fallback are all in this section, and each leads to another row here or to one in
// MODEL_PARAMETERS. The index is carried along: when PRE_PROCESS element 1 lacks InputH,
// InputH_get(1) reads ModelInputH from MODEL_PARAMETERS element 1, not element 0.
#define KZ_PARAM_SECTION_PRE_PROCESS "PRE_PROCESS"
// Holds the one mandatory parameter that sits in a section, ModelPath, so ModelPath_get(i) raises
// for an element that lacks it, while the other rows here read as their defaults.
#define KZ_PARAM_SECTION_MODEL_PARAMETERS "MODEL_PARAMETERS"
// The rows here are all optional without a fallback, so a document lacking the section still reads
// completely, with MaxDetections as 100 for instance. MaxDetections_exist(0) is then false, which
// tells a default 100 from a stored one.
#define KZ_PARAM_SECTION_POST_PROCESS "POST_PROCESS"

// The doubled word in the next name comes from pasting: KZ_PARAM_MANDATORY(MANDATORY) becomes
// KZ_PARAM_MANDATORY_MANDATORY and then true. The result is a constant, fit for paramGet's
// mandatory argument or a compile-time test.
#define KZ_PARAM_MANDATORY(flag) KZ_PARAM_MANDATORY_##flag
// Takes effect only when the key is absent and there is no fallback, which holds for each
// mandatory row in the table. Asking name_exist first is the way to test for such a key without
// raising.
#define KZ_PARAM_MANDATORY_MANDATORY true
// A read tries the stored value, then the fallback getter, and uses the row's own default only
// when the fallback is None. For a row with a fallback, the default at the end of the chain
// decides: with no coefficient stored, InputScaleCoeff_get returns the default of
// InputImgNormCoeff. Rows along a chain carry equal defaults in the table; keep them equal when
// changing one.
#define KZ_PARAM_MANDATORY_OPTIONAL false

// This flag does not affect the accessors: rows of both kinds get the same name_get and name_exist
// pair.
#define KZ_PARAM_OVERRIDABLE(flag) KZ_PARAM_OVERRIDABLE_##flag
// For an overrides document holding LLMTopK and ModelPath, the merge takes over LLMTopK and leaves
// the target's ModelPath as it was.
#define KZ_PARAM_OVERRIDABLE_OVERRIDABLE true
// This does not mean that the merge ignores the key in an overrides document. ModelInputH is not
// overridable, yet overridable InputH falls back to it, so overridesKeyRead counts it as read.
// ModelFmt is not counted, since the rows that lead to it, InputFmt and InputTensorLayout, are not
// overridable either.
#define KZ_PARAM_OVERRIDABLE_NOT_OVERRIDABLE false

// clang-format off
#define KZ_MODEL_PARAMETERS_TABLE(X) \
    /* name                      section           type         mandatory  overridable      fallback             default */ \
    /* Top level */ \
    X(ConfigVersion,             TOP,              int,         MANDATORY, NOT_OVERRIDABLE, None,                0) \
    X(Checksum,                  TOP,              string,      MANDATORY, NOT_OVERRIDABLE, None,                "") \
    X(CloudURL,                  TOP,              string,      OPTIONAL,  OVERRIDABLE,     None,                "") \
    /* mandatory for reads; the complete view writes "" when absent */ \
    X(CloudModelName,            TOP,              string,      MANDATORY, OVERRIDABLE,     None,                "") \
    X(CloudToken,                TOP,              string,      OPTIONAL,  OVERRIDABLE,     None,                "") \
    X(MeasureTime,               TOP,              bool,        OPTIONAL,  OVERRIDABLE,     None,                false) \
    /* DEVICE: readers use element 0 */ \
    X(DeviceType,                DEVICE,           string,      OPTIONAL,  OVERRIDABLE,     None,                "CPU") \
    X(RuntimeAgent,              DEVICE,           string,      OPTIONAL,  OVERRIDABLE,     None,                "Q3V") \
    X(SupportedDeviceTypes,      DEVICE,           string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "") \
    X(DeviceMask,                DEVICE,           uint64,      OPTIONAL,  OVERRIDABLE,     None,                0xFFFFFFFFFFFFFFFFull) \
    X(DeviceTimeout_ms,          DEVICE,           double,      OPTIONAL,  OVERRIDABLE,     None,                -1.0) \
    X(EagerBatchSize,            DEVICE,           uint64,      OPTIONAL,  OVERRIDABLE,     None,                8) \
    X(FrameQueueDepth,           DEVICE,           uint64,      OPTIONAL,  OVERRIDABLE,     None,                8) \
    X(ExtraDeviceParams,         DEVICE,           json,        OPTIONAL,  OVERRIDABLE,     None,                ::KZ::param_type::json::object()) \
    X(ThreadPackSize,            DEVICE,           uint64,      OPTIONAL,  OVERRIDABLE,     None,                2) \
    X(SimulateAbort,             DEVICE,           bool,        OPTIONAL,  OVERRIDABLE,     None,                false) \
    X(SimulateFail,              DEVICE,           int,         OPTIONAL,  OVERRIDABLE,     None,                0) \
    X(SimulateParams,            DEVICE,           bool,        OPTIONAL,  OVERRIDABLE,     None,                false) \
    X(SimulateTime_ms,           DEVICE,           double,      OPTIONAL,  OVERRIDABLE,     None,                0.0) \
    X(SimulatePreprocessor,      DEVICE,           bool,        OPTIONAL,  OVERRIDABLE,     None,                false) \
    /* PRE_PROCESS: element i configures model input i */ \
    X(InputN,                    PRE_PROCESS,      int,         OPTIONAL,  OVERRIDABLE,     ModelInputN,         0) \
    X(InputH,                    PRE_PROCESS,      int,         OPTIONAL,  OVERRIDABLE,     ModelInputH,         0) \
    X(InputW,                    PRE_PROCESS,      int,         OPTIONAL,  OVERRIDABLE,     ModelInputW,         0) \
    X(InputC,                    PRE_PROCESS,      int,         OPTIONAL,  OVERRIDABLE,     ModelInputC,         0) \
    X(InputShape,                PRE_PROCESS,      uint64_vec,  OPTIONAL,  OVERRIDABLE,     None,                {}) \
    X(InputQuantEn,              PRE_PROCESS,      bool,        OPTIONAL,  NOT_OVERRIDABLE, ModelQuantEn,        false) \
    X(InputType,                 PRE_PROCESS,      string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "Image") \
    X(InputFmt,                  PRE_PROCESS,      string,      OPTIONAL,  NOT_OVERRIDABLE, ModelFmt,            "auto") \
    X(InputTensorLayout,         PRE_PROCESS,      string,      OPTIONAL,  NOT_OVERRIDABLE, InputFmt,            "auto") \
    X(InputImgFmt,               PRE_PROCESS,      string,      OPTIONAL,  OVERRIDABLE,     None,                "JPEG") \
    X(InputImgRawDataType,       PRE_PROCESS,      string,      OPTIONAL,  OVERRIDABLE,     None,                "KZ_UINT8") \
    X(InputRawDataType,          PRE_PROCESS,      string,      OPTIONAL,  OVERRIDABLE,     InputImgRawDataType, "KZ_UINT8") \
    X(InputImgRotation,          PRE_PROCESS,      int,         OPTIONAL,  OVERRIDABLE,     None,                0) \
    X(InputColorSpace,           PRE_PROCESS,      string,      OPTIONAL,  OVERRIDABLE,     None,                "RGB") \
    X(InputResizeMethod,         PRE_PROCESS,      string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "bilinear") \
    X(InputPadMethod,            PRE_PROCESS,      string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "letterbox") \
    X(InputCropPercentage,       PRE_PROCESS,      double,      OPTIONAL,  NOT_OVERRIDABLE, None,                1.0) \
    X(ImageBackend,              PRE_PROCESS,      string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "auto") \
    X(InputImgNormEn,            PRE_PROCESS,      bool,        OPTIONAL,  NOT_OVERRIDABLE, None,                false) \
    X(InputImgNormCoeff,         PRE_PROCESS,      double,      OPTIONAL,  NOT_OVERRIDABLE, None,                1.0 / 255) \
    X(InputImgMean,              PRE_PROCESS,      float_vec,   OPTIONAL,  NOT_OVERRIDABLE, None,                {}) \
    X(InputImgStd,               PRE_PROCESS,      float_vec,   OPTIONAL,  NOT_OVERRIDABLE, None,                {}) \
    X(InputImgQuantOffset,       PRE_PROCESS,      float,       OPTIONAL,  NOT_OVERRIDABLE, None,                0.0f) \
    X(InputImgQuantScale,        PRE_PROCESS,      float,       OPTIONAL,  NOT_OVERRIDABLE, None,                1.0f) \
    X(InputImgSliceType,         PRE_PROCESS,      string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "None") \
    X(InputQuantOffset,          PRE_PROCESS,      float,       OPTIONAL,  NOT_OVERRIDABLE, InputImgQuantOffset, 0.0f) \
    X(InputQuantScale,           PRE_PROCESS,      float,       OPTIONAL,  NOT_OVERRIDABLE, InputImgQuantScale,  1.0f) \
    X(InputFrameSize,            PRE_PROCESS,      int,         OPTIONAL,  NOT_OVERRIDABLE, None,                400) \
    X(InputFrameHopStepSize,     PRE_PROCESS,      int,         OPTIONAL,  NOT_OVERRIDABLE, None,                160) \
    X(InputSamplingRate,         PRE_PROCESS,      double,      OPTIONAL,  NOT_OVERRIDABLE, None,                16000.0) \
    X(InputWaveformSize,         PRE_PROCESS,      int,         OPTIONAL,  NOT_OVERRIDABLE, None,                15600) \
    X(InputMelFrequencyRange,    PRE_PROCESS,      double_vec,  OPTIONAL,  NOT_OVERRIDABLE, None,                {}) \
    X(InputNormEn,               PRE_PROCESS,      bool,        OPTIONAL,  NOT_OVERRIDABLE, InputImgNormEn,      false) \
    X(InputNormCoeff,            PRE_PROCESS,      double,      OPTIONAL,  NOT_OVERRIDABLE, InputImgNormCoeff,   1.0 / 255) \
    X(InputNormMean,             PRE_PROCESS,      float_vec,   OPTIONAL,  NOT_OVERRIDABLE, InputImgMean,        {}) \
    X(InputNormStd,              PRE_PROCESS,      float_vec,   OPTIONAL,  NOT_OVERRIDABLE, InputImgStd,         {}) \
    X(InputScaleEn,              PRE_PROCESS,      bool,        OPTIONAL,  NOT_OVERRIDABLE, InputNormEn,         false) \
    X(InputScaleCoeff,           PRE_PROCESS,      double,      OPTIONAL,  NOT_OVERRIDABLE, InputNormCoeff,      1.0 / 255) \
    /* MODEL_PARAMETERS: element i also backs PRE_PROCESS element i */ \
    X(ModelPath,                 MODEL_PARAMETERS, string,      MANDATORY, NOT_OVERRIDABLE, None,                "") \
    X(ModelInputN,               MODEL_PARAMETERS, int,         OPTIONAL,  NOT_OVERRIDABLE, None,                0) \
    X(ModelInputH,               MODEL_PARAMETERS, int,         OPTIONAL,  NOT_OVERRIDABLE, None,                0) \
    X(ModelInputW,               MODEL_PARAMETERS, int,         OPTIONAL,  NOT_OVERRIDABLE, None,                0) \
    X(ModelInputC,               MODEL_PARAMETERS, int,         OPTIONAL,  NOT_OVERRIDABLE, None,                0) \
    X(ModelQuantEn,              MODEL_PARAMETERS, bool,        OPTIONAL,  NOT_OVERRIDABLE, None,                false) \
    X(ModelFmt,                  MODEL_PARAMETERS, string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "auto") \
    X(ModelSchedulerThreshold,   MODEL_PARAMETERS, double,      OPTIONAL,  NOT_OVERRIDABLE, None,                0.0) \
    X(CalibrationFilePath,       MODEL_PARAMETERS, string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "") \
    X(UseFloat16,                MODEL_PARAMETERS, bool,        OPTIONAL,  NOT_OVERRIDABLE, None,                false) \
    X(CompilerOptions,           MODEL_PARAMETERS, json,        OPTIONAL,  OVERRIDABLE,     None,                ::KZ::param_type::json::object()) \
    X(LLMContextSize,            MODEL_PARAMETERS, int,         OPTIONAL,  OVERRIDABLE,     None,                4096) \
    X(LLMMaxNewTokens,           MODEL_PARAMETERS, int,         OPTIONAL,  OVERRIDABLE,     None,                100) \
    X(LLMTemperature,            MODEL_PARAMETERS, float,       OPTIONAL,  OVERRIDABLE,     None,                0.8f) \
    X(LLMTopK,                   MODEL_PARAMETERS, int,         OPTIONAL,  OVERRIDABLE,     None,                40) \
    X(LLMTopP,                   MODEL_PARAMETERS, float,       OPTIONAL,  OVERRIDABLE,     None,                0.95f) \
    X(LLMMinP,                   MODEL_PARAMETERS, float,       OPTIONAL,  OVERRIDABLE,     None,                0.05f) \
    /* POST_PROCESS: readers use element 0 */ \
    X(OutputPostprocessType,     POST_PROCESS,     string,      OPTIONAL,  OVERRIDABLE,     None,                "None") \
    X(InferenceResultsType,      POST_PROCESS,     string,      OPTIONAL,  OVERRIDABLE,     None,                "") \
    X(OutputConfThreshold,       POST_PROCESS,     double,      OPTIONAL,  OVERRIDABLE,     None,                0.3) \
    X(OutputNMSThreshold,        POST_PROCESS,     double,      OPTIONAL,  OVERRIDABLE,     None,                0.6) \
    X(OutputTopK,                POST_PROCESS,     uint64,      OPTIONAL,  OVERRIDABLE,     None,                0) \
    X(MaxDetections,             POST_PROCESS,     int,         OPTIONAL,  OVERRIDABLE,     None,                100) \
    X(MaxDetectionsPerClass,     POST_PROCESS,     int,         OPTIONAL,  OVERRIDABLE,     None,                100) \
    X(MaxClassesPerDetection,    POST_PROCESS,     int,         OPTIONAL,  OVERRIDABLE,     None,                1) \
    X(UseRegularNMS,             POST_PROCESS,     bool,        OPTIONAL,  OVERRIDABLE,     None,                true) \
    X(SigmoidOnCLS,              POST_PROCESS,     bool,        OPTIONAL,  OVERRIDABLE,     None,                false) \
    X(PythonFile,                POST_PROCESS,     string,      OPTIONAL,  OVERRIDABLE,     None,                "") \
    X(PostProcessorInputs,       POST_PROCESS,     int_vec,     OPTIONAL,  NOT_OVERRIDABLE, None,                {}) \
    X(OutputNumClasses,          POST_PROCESS,     int,         OPTIONAL,  NOT_OVERRIDABLE, None,                20) \
    X(OutputNumLandmarks,        POST_PROCESS,     uint64,      OPTIONAL,  NOT_OVERRIDABLE, None,                17) \
    X(OutputSoftmaxEn,           POST_PROCESS,     bool,        OPTIONAL,  NOT_OVERRIDABLE, None,                false) \
    X(OutputClassIDAdjustment,   POST_PROCESS,     int,         OPTIONAL,  NOT_OVERRIDABLE, None,                0) \
    X(OutputYoloAnchors,         POST_PROCESS,     int_vec3,    OPTIONAL,  NOT_OVERRIDABLE, None,                {}) \
    X(OutputYoloStrides,         POST_PROCESS,     int_vec,     OPTIONAL,  NOT_OVERRIDABLE, None,                {8, 16, 32}) \
    X(OutputYoloRegMax,          POST_PROCESS,     int,         OPTIONAL,  NOT_OVERRIDABLE, None,                16) \
    X(OutputYoloBoxScales,       POST_PROCESS,     float_vec,   OPTIONAL,  NOT_OVERRIDABLE, None,                {}) \
    X(OutputShapePerLandmark,    POST_PROCESS,     int,         OPTIONAL,  NOT_OVERRIDABLE, None,                3) \
    X(OutputTensorLayout,        POST_PROCESS,     string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "NHWC") \
    X(YScale,                    POST_PROCESS,     double,      OPTIONAL,  NOT_OVERRIDABLE, None,                1.0) \
    X(XScale,                    POST_PROCESS,     double,      OPTIONAL,  NOT_OVERRIDABLE, None,                1.0) \
    X(HScale,                    POST_PROCESS,     double,      OPTIONAL,  NOT_OVERRIDABLE, None,                1.0) \
    X(WScale,                    POST_PROCESS,     double,      OPTIONAL,  NOT_OVERRIDABLE, None,                1.0) \
    X(NMSRadius,                 POST_PROCESS,     double,      OPTIONAL,  NOT_OVERRIDABLE, None,                10.0) \
    X(Stride,                    POST_PROCESS,     int,         OPTIONAL,  NOT_OVERRIDABLE, None,                16) \
    X(PoseThreshold,             POST_PROCESS,     double,      OPTIONAL,  OVERRIDABLE,     None,                0.8) \
    X(LabelsPath,                POST_PROCESS,     string,      OPTIONAL,  NOT_OVERRIDABLE, None,                "") \
    X(LandmarkLabels,            POST_PROCESS,     string_vec,  OPTIONAL,  NOT_OVERRIDABLE, None,                {}) \
    X(Connections,               POST_PROCESS,     int_vec_map, OPTIONAL,  NOT_OVERRIDABLE, None,                {})
// clang-format on
