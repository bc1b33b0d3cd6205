"""The model parameters as documented, written out independently of the code.

One row per parameter, in declaration order: name, section ("" for the top
level), value type and default (MANDATORY where reading an absent value is an
error). For a PRE_PROCESS parameter with a fallback chain the default is the
value at the end of the chain. Value types: int (32-bit signed), uint64, real
(double), f32 (single precision), bool, text, json, and the list forms
uint64_list, f32_list, real_list, int_list, int_list3, text_list, int_list_map.
"""

import struct

MANDATORY = object()

TOP = ""
DEVICE = "DEVICE"
PRE = "PRE_PROCESS"
MODEL = "MODEL_PARAMETERS"
POST = "POST_PROCESS"

ROWS = [
    ("ConfigVersion", TOP, "int", MANDATORY),
    ("Checksum", TOP, "text", MANDATORY),
    ("CloudURL", TOP, "text", ""),
    ("CloudModelName", TOP, "text", MANDATORY),
    ("CloudToken", TOP, "text", ""),
    ("MeasureTime", TOP, "bool", False),
    ("DeviceType", DEVICE, "text", "CPU"),
    ("RuntimeAgent", DEVICE, "text", "Q3V"),
    ("SupportedDeviceTypes", DEVICE, "text", ""),
    ("DeviceMask", DEVICE, "uint64", 18446744073709551615),
    ("DeviceTimeout_ms", DEVICE, "real", -1.0),
    ("EagerBatchSize", DEVICE, "uint64", 8),
    ("FrameQueueDepth", DEVICE, "uint64", 8),
    ("ExtraDeviceParams", DEVICE, "json", {}),
    ("ThreadPackSize", DEVICE, "uint64", 2),
    ("SimulateAbort", DEVICE, "bool", False),
    ("SimulateFail", DEVICE, "int", 0),
    ("SimulateParams", DEVICE, "bool", False),
    ("SimulateTime_ms", DEVICE, "real", 0.0),
    ("SimulatePreprocessor", DEVICE, "bool", False),
    ("InputN", PRE, "int", 0),
    ("InputH", PRE, "int", 0),
    ("InputW", PRE, "int", 0),
    ("InputC", PRE, "int", 0),
    ("InputShape", PRE, "uint64_list", []),
    ("InputQuantEn", PRE, "bool", False),
    ("InputType", PRE, "text", "Image"),
    ("InputFmt", PRE, "text", "auto"),
    ("InputTensorLayout", PRE, "text", "auto"),
    ("InputImgFmt", PRE, "text", "JPEG"),
    ("InputImgRawDataType", PRE, "text", "KZ_UINT8"),
    ("InputRawDataType", PRE, "text", "KZ_UINT8"),
    ("InputImgRotation", PRE, "int", 0),
    ("InputColorSpace", PRE, "text", "RGB"),
    ("InputResizeMethod", PRE, "text", "bilinear"),
    ("InputPadMethod", PRE, "text", "letterbox"),
    ("InputCropPercentage", PRE, "real", 1.0),
    ("ImageBackend", PRE, "text", "auto"),
    ("InputImgNormEn", PRE, "bool", False),
    ("InputImgNormCoeff", PRE, "real", 0.00392156862745098),
    ("InputImgMean", PRE, "f32_list", []),
    ("InputImgStd", PRE, "f32_list", []),
    ("InputImgQuantOffset", PRE, "f32", 0.0),
    ("InputImgQuantScale", PRE, "f32", 1.0),
    ("InputImgSliceType", PRE, "text", "None"),
    ("InputQuantOffset", PRE, "f32", 0.0),
    ("InputQuantScale", PRE, "f32", 1.0),
    ("InputFrameSize", PRE, "int", 400),
    ("InputFrameHopStepSize", PRE, "int", 160),
    ("InputSamplingRate", PRE, "real", 16000.0),
    ("InputWaveformSize", PRE, "int", 15600),
    ("InputMelFrequencyRange", PRE, "real_list", []),
    ("InputNormEn", PRE, "bool", False),
    ("InputNormCoeff", PRE, "real", 0.00392156862745098),
    ("InputNormMean", PRE, "f32_list", []),
    ("InputNormStd", PRE, "f32_list", []),
    ("InputScaleEn", PRE, "bool", False),
    ("InputScaleCoeff", PRE, "real", 0.00392156862745098),
    ("ModelPath", MODEL, "text", MANDATORY),
    ("ModelInputN", MODEL, "int", 0),
    ("ModelInputH", MODEL, "int", 0),
    ("ModelInputW", MODEL, "int", 0),
    ("ModelInputC", MODEL, "int", 0),
    ("ModelQuantEn", MODEL, "bool", False),
    ("ModelFmt", MODEL, "text", "auto"),
    ("ModelSchedulerThreshold", MODEL, "real", 0.0),
    ("CalibrationFilePath", MODEL, "text", ""),
    ("UseFloat16", MODEL, "bool", False),
    ("CompilerOptions", MODEL, "json", {}),
    ("LLMContextSize", MODEL, "int", 4096),
    ("LLMMaxNewTokens", MODEL, "int", 100),
    ("LLMTemperature", MODEL, "f32", 0.8),
    ("LLMTopK", MODEL, "int", 40),
    ("LLMTopP", MODEL, "f32", 0.95),
    ("LLMMinP", MODEL, "f32", 0.05),
    ("OutputPostprocessType", POST, "text", "None"),
    ("InferenceResultsType", POST, "text", ""),
    ("OutputConfThreshold", POST, "real", 0.3),
    ("OutputNMSThreshold", POST, "real", 0.6),
    ("OutputTopK", POST, "uint64", 0),
    ("MaxDetections", POST, "int", 100),
    ("MaxDetectionsPerClass", POST, "int", 100),
    ("MaxClassesPerDetection", POST, "int", 1),
    ("UseRegularNMS", POST, "bool", True),
    ("SigmoidOnCLS", POST, "bool", False),
    ("PythonFile", POST, "text", ""),
    ("PostProcessorInputs", POST, "int_list", []),
    ("OutputNumClasses", POST, "int", 20),
    ("OutputNumLandmarks", POST, "uint64", 17),
    ("OutputSoftmaxEn", POST, "bool", False),
    ("OutputClassIDAdjustment", POST, "int", 0),
    ("OutputYoloAnchors", POST, "int_list3", []),
    ("OutputYoloStrides", POST, "int_list", [8, 16, 32]),
    ("OutputYoloRegMax", POST, "int", 16),
    ("OutputYoloBoxScales", POST, "f32_list", []),
    ("OutputShapePerLandmark", POST, "int", 3),
    ("OutputTensorLayout", POST, "text", "NHWC"),
    ("YScale", POST, "real", 1.0),
    ("XScale", POST, "real", 1.0),
    ("HScale", POST, "real", 1.0),
    ("WScale", POST, "real", 1.0),
    ("NMSRadius", POST, "real", 10.0),
    ("Stride", POST, "int", 16),
    ("PoseThreshold", POST, "real", 0.8),
    ("LabelsPath", POST, "text", ""),
    ("LandmarkLabels", POST, "text_list", []),
    ("Connections", POST, "int_list_map", {}),
]

NAMES = [row[0] for row in ROWS]

# Definedness (and value) fallback chains, each link tested at the same index.
CHAINS = {
    "InputN": ["ModelInputN"],
    "InputH": ["ModelInputH"],
    "InputW": ["ModelInputW"],
    "InputC": ["ModelInputC"],
    "InputQuantEn": ["ModelQuantEn"],
    "InputFmt": ["ModelFmt"],
    "InputTensorLayout": ["InputFmt", "ModelFmt"],
    "InputRawDataType": ["InputImgRawDataType"],
    "InputQuantOffset": ["InputImgQuantOffset"],
    "InputQuantScale": ["InputImgQuantScale"],
    "InputNormEn": ["InputImgNormEn"],
    "InputNormCoeff": ["InputImgNormCoeff"],
    "InputNormMean": ["InputImgMean"],
    "InputNormStd": ["InputImgStd"],
    "InputScaleEn": ["InputNormEn", "InputImgNormEn"],
    "InputScaleCoeff": ["InputNormCoeff", "InputImgNormCoeff"],
}

# What __dir__ lists, in the documented order.
DIR_NAMES = [
    "MeasureTime", "DeviceType", "RuntimeAgent", "SupportedDeviceTypes", "EagerBatchSize",
    "FrameQueueDepth", "InputN", "InputH", "InputW", "InputC", "InputShape", "InputQuantEn",
    "InputType", "InputTensorLayout", "InputRawDataType", "InputColorSpace", "InputResizeMethod",
    "InputPadMethod", "InputCropPercentage", "ImageBackend", "InputImgNormEn", "InputImgNormCoeff",
    "InputImgMean", "InputImgStd", "InputQuantOffset", "InputQuantScale", "InputSamplingRate",
    "InputWaveformSize", "InputNormEn", "InputNormCoeff", "InputNormMean", "InputNormStd",
    "InputScaleEn", "InputScaleCoeff", "ModelPath", "CalibrationFilePath", "UseFloat16",
    "OutputPostprocessType", "InferenceResultsType", "OutputConfThreshold", "OutputNMSThreshold",
    "OutputTopK", "MaxDetections", "MaxDetectionsPerClass", "MaxClassesPerDetection",
    "UseRegularNMS", "SigmoidOnCLS", "PythonFile", "OutputNumClasses", "OutputNumLandmarks",
    "OutputSoftmaxEn", "OutputClassIDAdjustment", "OutputYoloAnchors", "OutputYoloStrides",
    "OutputTensorLayout", "PoseThreshold",
]


def f32(value):
    """The double nearest to value rounded to single precision."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def expected_read(section, value_type, default):
    """What a property reads on an empty document (one element for PRE_PROCESS)."""
    if value_type == "f32":
        value = f32(default)
    elif value_type == "f32_list":
        value = [f32(item) for item in default]
    else:
        value = default
    return [value] if section == PRE else value


# What each value type takes, in the words of the engine's refusals.
DESCRIPTIONS = {
    "int": "a 32-bit signed integer",
    "uint64": "a 64-bit unsigned integer",
    "real": "a number",
    "f32": "a single-precision number",
    "bool": "a boolean",
    "text": "a string",
    "uint64_list": "an array of 64-bit unsigned integers",
    "f32_list": "an array of single-precision numbers",
    "real_list": "an array of numbers",
    "int_list": "an array of 32-bit signed integers",
    "int_list3": "an array of arrays of arrays of 32-bit signed integers",
    "text_list": "an array of strings",
    "int_list_map": "an object of arrays of 32-bit signed integers",
}

WRONG_KIND = "holds a value of the wrong kind for {}"
NOT_WHOLE = "holds a number that is not whole where it takes {}"
OUT_OF_RANGE = "holds a number out of the range of its type"

# Stored values that a value type does not take, each with the refusal's
# words: one rule per type, the same for every parameter of that type. A
# boolean is no number, a fraction no integer, 0 and 1 no booleans.
REFUSED_VALUES = {
    "int": [("x", WRONG_KIND), (True, WRONG_KIND), (3.5, NOT_WHOLE), (-3.5, NOT_WHOLE), ([3], WRONG_KIND),
            (None, WRONG_KIND)],
    "uint64": [("NaN", WRONG_KIND), (True, WRONG_KIND), ([3], WRONG_KIND), (-0.5, NOT_WHOLE), (3.5, NOT_WHOLE),
               (-3, OUT_OF_RANGE)],
    "real": [("NaN", WRONG_KIND), (True, WRONG_KIND), ({}, WRONG_KIND)],
    "f32": [("0.5", WRONG_KIND), (False, WRONG_KIND), (1e39, OUT_OF_RANGE)],
    "bool": [(1, WRONG_KIND), (0, WRONG_KIND), ("true", WRONG_KIND), (None, WRONG_KIND)],
    "text": [(5, WRONG_KIND), (None, WRONG_KIND), (["a"], WRONG_KIND)],
    "uint64_list": [(3, WRONG_KIND), ([1, "a"], WRONG_KIND), ([1, 2.5], NOT_WHOLE), ([True], WRONG_KIND),
                    ([-1], OUT_OF_RANGE)],
    "f32_list": [("1", WRONG_KIND), ([1, "a"], WRONG_KIND), ([True], WRONG_KIND), ([1e39], OUT_OF_RANGE)],
    "real_list": [("1", WRONG_KIND), ([None], WRONG_KIND), ([False], WRONG_KIND)],
    "int_list": [("8", WRONG_KIND), ([8, 16.5], NOT_WHOLE), ([8, False], WRONG_KIND)],
    "int_list3": [([[10, 13]], WRONG_KIND), ([[[1.5]]], NOT_WHOLE), ([[[True]]], WRONG_KIND)],
    "text_list": [("nose", WRONG_KIND), ([1], WRONG_KIND)],
    "int_list_map": [([1, 2], WRONG_KIND), ({"a": 1}, WRONG_KIND), ({"a": [1.5]}, NOT_WHOLE),
                     ({"a": [True]}, WRONG_KIND)],
    "json": [],
}

# Whole numbers written as reals, as programs that know only doubles store
# them: integer types read them as the integers they are.
INTEGRAL_REALS = {
    "int": (224.0, 224),
    "uint64": (3.0, 3),
    "uint64_list": ([1.0, 3], [1, 3]),
    "int_list": ([8.0, 16], [8, 16]),
    "int_list3": ([[[10.0, 13]]], [[[10, 13]]]),
    "int_list_map": ({"a": [1.0, 2]}, {"a": [1, 2]}),
}


def refusal(name, section, value_type, words):
    """The text of the engine's refusal of a stored value of the parameter."""
    place = "" if section == TOP else f" in section '{section}[ 0 ]'"
    return f"Incorrect JSON configuration: parameter '{name}'{place} " + words.format(DESCRIPTIONS[value_type])
