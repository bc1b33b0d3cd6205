// Links the in-process engine and reads a model-parameter document through it.
#include <cstdio>
#include <string>

#include "Utilities/kz_model_parameters.h"

int main()
{
    const KZ::ModelParams<KZ::ModelParamsReadAccess> params(std::string(R"({"ConfigVersion": 11, "DEVICE": [{"DeviceType": "DUMMY"}]})"));
    std::printf("consumer build: device type %s\n", params.DeviceType_get(0).c_str());
    return 0;
}
