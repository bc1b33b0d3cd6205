/*
 * Supplies stream defaults: whole-stream errors leave through the same resultWrite as ordinary
 * results, and tensorless frames raise.
 */
#include "Core/kz_data_stream.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/kz_error_handling.h"

namespace KZ {

void CoreDataStreamIf::errorReport(json&& error)
{
    // Dispatches to the derived stream's resultWrite, which must therefore accept -1.
    resultWrite(std::move(error), -1);
}

void CoreDataStreamIf::frameSizeCheck(const BasicTensorVector& frame)
{
    // Tests only the vector; a tensor without data passes.
    if (frame.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Data stream: the model has no inputs (its PRE_PROCESS section is empty), so there is no input "
                     "frame to read");
    }
}

}  // namespace KZ
