// Shows how a failure is reported: raised with its location, collected,
// written to the per-process log file, and caught as KZException.
#include <iostream>

#include "Utilities/kz_assert.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_file_utilities.h"

namespace {

std::string loadModel(const std::string& path)
{
    return KZ::FileHelper::file2string(path, true);
}

int scaledInputSize(int width, int height)
{
    // With width -4 the check raises before the product is computed, so main gets an exception
    // instead of -1920.
    KZ_ASSERT_GT(width, 0) << "The model input width must be positive";
    return width * height;
}

}  // namespace

int main()
{
    std::cout << "Application-data directory: " << KZ::FileHelper::appdata_kz_dir() << "\n\n";

    // Each failure has its own try block, so catching the first still lets the second run.
    try {
        loadModel("/nonexistent/model.bin");
    } catch (const KZException& error) {
        std::cout << "Caught error id " << error.id() << ":\n" << error.what() << "\n";
    }

    try {
        scaledInputSize(-4, 480);
    } catch (const KZException& error) {
        std::cout << "Caught failed check:\n" << error.what() << "\n";
    }

    // Needs no try block: a warning is reported without raising, so control goes on to the count
    // below.
    KZ_WARNING_ADD(KZ::ERR_TIMEOUT, "A warning is logged and the program carries on");
    std::cout << "Warning reported; errors collected: " << KZ::ErrorHandling::get_error_collection().records().size()
              << "\n";
    std::cout << "Log file: " << KZ::FileLogger::get_FileLogger().filePath() << "\n";
    // Both failures were caught above, so the exit status reports success.
    return 0;
}
