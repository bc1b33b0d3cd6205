#pragma once
// Data stream over a list of input files (each file is one input tensor of
// raw bytes) whose results are collected in memory and, optionally, written
// to a JSON text file. Groups of files can be repeated and the whole list
// used several times.

#include <string>
#include <vector>

#include "Core/kz_data_stream.h"
#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(CoreDataStreamFile);

namespace KZ {

class CoreDataStreamFile : public CoreDataStreamIf {
public:
    CoreDataStreamFile();
    ~CoreDataStreamFile() override;

    // Restarts the input: files in order, an optional output file (empty for
    // none), how many times the whole list is used (passes) and how many
    // consecutive frames reuse the same group of files (repeats). Results
    // collected so far are kept.
    void fileSet(const std::vector<std::string>& input_files, const std::string& output_path, int passes,
                 int repeats);

    bool frameRead(BasicTensorVector& frame, int* frame_number) override;

    // Appends the result to the output file (the file is truncated by frame 0)
    // and to the collected results.
    void resultWrite(json&& result, int frame_number) override;

    // Every result written, in the order written.
    const std::vector<json>& resultsGet() const { return m_results; }

private:
    std::vector<std::string> m_input_files;
    std::string m_output_path;
    int m_passes = 0;
    int m_repeats = 0;
    int m_frame_counter = 0;
    int m_file_index = 0;
    int m_repeat_counter = 0;
    int m_passes_done = 0;
    std::vector<json> m_results;
    std::vector<std::vector<char>> m_file_cache;  // one slot per model input
};

}  // namespace KZ
