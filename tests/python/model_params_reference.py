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
