#pragma once
// Small numeric routines shared by the post-processors: a numerically stable
// softmax and a stable argsort. Both are instantiated for float.

#include <cstddef>
#include <vector>

namespace KZ {

// Writes count probabilities: output[i] = exp(input[i] - max) / sum, with the
// sum taken in double precision. Input and output may be the same array.
// An empty input raises "Softmax failed: zero-sum data" (error id 8) and
// writes nothing.
template <typename T, typename U>
void Softmax(const T* input, U* output, size_t count);

// The indices 0 .. count-1 ordered by their values, ascending or descending;
// equal values keep ascending index order in both directions. NaN values,
// which have no place in either order, come last, in index order.
template <typename T>
std::vector<size_t> argsort(const T* values, size_t count, bool ascending);

}  // namespace KZ
