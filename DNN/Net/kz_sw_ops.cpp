#include "DNN/Net/kz_sw_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Utilities/kz_error_handling.h"

namespace KZ {

template <typename T, typename U>
void Softmax(const T* input, U* output, size_t count)
{
    if (count == 0) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Softmax failed: zero-sum data");
    }
    // Subtracting the maximum keeps every exponent at or below 0, so large
    // inputs cannot overflow.
    T max_value = input[0];
    for (size_t i = 1; i < count; ++i) {
        if (input[i] > max_value) {
            max_value = input[i];
        }
    }
    const double max_wide = static_cast<double>(max_value);
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        sum += std::exp(static_cast<double>(input[i]) - max_wide);
    }
    if (sum < std::numeric_limits<double>::min()) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Softmax failed: zero-sum data");
    }
    const double log_norm = max_wide + std::log(sum);
    for (size_t i = 0; i < count; ++i) {
        output[i] = static_cast<U>(std::exp(static_cast<double>(input[i]) - log_norm));
    }
}

template <typename T>
std::vector<size_t> argsort(const T* values, size_t count, bool ascending)
{
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    // NaN compares false with everything, which is no ordering at all: set
    // those indices apart so that the sort sees a strict weak order.
    const auto numbers_end = std::stable_partition(order.begin(), order.end(),
                                                   [values](size_t index) { return !std::isnan(values[index]); });
    if (ascending) {
        std::stable_sort(order.begin(), numbers_end,
                         [values](size_t a, size_t b) { return values[a] < values[b]; });
    } else {
        std::stable_sort(order.begin(), numbers_end,
                         [values](size_t a, size_t b) { return values[a] > values[b]; });
    }
    return order;
}

template void Softmax<float, float>(const float*, float*, size_t);
template std::vector<size_t> argsort<float>(const float*, size_t, bool);

}  // namespace KZ
