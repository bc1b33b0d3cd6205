#pragma once
// Post-processing written in Python: the model's script runs in a worker
// process of the pool (kz_postprocess_client); this object loads it there and
// sends it every frame's tensors.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"

namespace KZ {

class PostprocessClient;

// The script path of a "PythonFile" value: an absolute one stays as it is, a
// relative one is joined to base_path. A relative one that leaves base_path
// after normalisation ("../x.py", "a/../../x.py") is refused (ERROR, 5), as is
// an empty one.
std::filesystem::path pythonFileResolve(const std::string& python_file, const std::string& base_path);

class PythonPostprocess : public Postprocess {
public:
    // Uses the process's pool, made at the first configure of the process.
    PythonPostprocess() = default;
    // Uses the given pool, which must outlive this object.
    explicit PythonPostprocess(PostprocessClient& pool);
    ~PythonPostprocess() override;
    PythonPostprocess(const PythonPostprocess&) = delete;
    PythonPostprocess& operator=(const PythonPostprocess&) = delete;

    // Loads the script named by POST_PROCESS "PythonFile" into a worker. The
    // base configuration is not read: the script gets the whole document.
    void configure(const ModelParamsReadAccess& params) override;

    // The script's result for the frame; the tensors are not changed. Every
    // failure raises. In a process forked after configure, the first frame
    // loads the script into a worker of that process's own pool.
    json forward(BasicTensorVector& tensors) override;

    int workerIdGet() const { return m_worker_id; }
    const std::string& postprocessorIdGet() const { return m_pp_id; }

private:
    // Assigns a worker (of the process's pool when none is set) and loads the script there.
    void scriptLoad(const std::filesystem::path& script_path);

    PostprocessClient* m_pool = nullptr;  // not owned; the process's pool when not given
    json m_model_document;
    int m_worker_id = -1;
    std::string m_pp_id;
};

}  // namespace KZ
