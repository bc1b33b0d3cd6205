#pragma once
// The synchronous runtime agent of the Akida plug-in.
//
// Configure chooses one Akida device by the document's DEVICE DeviceType (an
// architecture name) and DeviceMask (its lowest set bit is the index among
// the devices of that architecture) and opens it; Forward programs the model
// into the device when needed, runs one inference on the calling thread with
// the inputs viewed in place, and returns copies of the outputs.
//
// In a forked child that may not use the library (kz_vendor_library_use.h)
// Configure and Forward raise the refusal before they touch it.
//
// Lifetime: the core configures an agent once and then uses it from one
// thread at a time, holding the device's cross-process lock meanwhile; the
// agent keeps its device open until it is destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/kz_runtime_agent_if.h"
#include "runtime_plugins/akida/standin/akida.h"

namespace KZ {

class DozorEraroraVezadImpl : public RuntimeAgentIf {
public:
    explicit DozorEraroraVezadImpl(std::string model_path);
    ~DozorEraroraVezadImpl() override;

    void Configure(const ModelParamsReadAccess& params) override;
    BasicTensorVector Forward(BasicTensorVector&& inputs, json* timing) override;

private:
    // Programs the model into the device and records what it reported.
    void ProgramDevice();
    akida::TensorConstPtr to_akida_tensor(const BasicTensor& tensor) const;
    static BasicTensor to_kz_tensor(const akida::Dense& dense, int32_t k);

    std::string m_model_path;
    std::shared_ptr<akida::HardwareDevice> m_device;
    akida::ProgramInfo m_program_info;
    std::vector<size_t> m_input_dims;
    std::vector<size_t> m_output_dims;
    std::vector<uint8_t> m_model_data;
    size_t m_device_index = 0;
    // The device's position in the driver list: the model-hash manager's key.
    size_t m_driver_position = 0;
    // Whether this agent has programmed its device since it chose it: until
    // then it knows no input dimensions, whatever the device holds.
    bool m_programmed = false;
    std::mutex m_mutex;
};

class DozorEraroraVezad : public RuntimeAgentIf {
public:
    explicit DozorEraroraVezad(const std::string& model_path);
    ~DozorEraroraVezad() override;

    void Configure(const ModelParamsReadAccess& params) override;
    BasicTensorVector Forward(BasicTensorVector&& inputs, json* timing) override;

private:
    std::unique_ptr<DozorEraroraVezadImpl> m_impl;
};

}  // namespace KZ
