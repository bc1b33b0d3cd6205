#pragma once
// Runs a numeric kernel compiled for the best instruction set the processor has.
//
// A kernel is written once as a struct with an always-inlined static run()
// (declared with KZ_KERNEL_BODY). On x86-64 the baseline instruction set cannot
// vectorise strided byte shuffles, rounding or fused multiply-add, so runKernel()
// executes the kernel compiled for AVX2 when the processor has it, and
// runKernelFma() compiled for AVX2 with FMA (std::fma is otherwise a library
// call per element); runMoveKernel(), for kernels that only move elements, also
// picks AVX-512 with byte permutes. Other targets (64-bit Arm among them) vectorise these
// loops, fused multiply-add included, with their baseline instruction set.
// Include only from the sources that hold kernels.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KZ_KERNEL_X86_PATHS 1
#endif
#define KZ_KERNEL_BODY __attribute__((always_inline)) static inline

namespace KZ {
namespace kernel_detail {

#ifdef KZ_KERNEL_X86_PATHS
inline bool processorHasAvx2()
{
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    return has_avx2;
}

inline bool processorHasAvx2Fma()
{
    static const bool has_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has_fma;
}

template <typename Kernel, typename... Args>
__attribute__((target("avx2"))) void runAvx2(Args... args)
{
    Kernel::run(args...);
}

template <typename Kernel, typename... Args>
__attribute__((target("avx2,fma"))) void runAvx2Fma(Args... args)
{
    Kernel::run(args...);
}

inline bool processorHasAvx512Vbmi()
{
    static const bool has_vbmi = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return has_vbmi;
}

template <typename Kernel, typename... Args>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void runAvx512Vbmi(Args... args)
{
    Kernel::run(args...);
}
#endif

}  // namespace kernel_detail

template <typename Kernel, typename... Args>
void runKernel(Args... args)
{
#ifdef KZ_KERNEL_X86_PATHS
    if (kernel_detail::processorHasAvx2()) {
        kernel_detail::runAvx2<Kernel>(args...);
        return;
    }
#endif
    Kernel::run(args...);
}

// For kernels that call std::fma: results are the same on every path (a fused
// multiply-add rounds once wherever it runs); only the speed differs.
template <typename Kernel, typename... Args>
void runKernelFma(Args... args)
{
#ifdef KZ_KERNEL_X86_PATHS
    if (kernel_detail::processorHasAvx2Fma()) {
        kernel_detail::runAvx2Fma<Kernel>(args...);
        return;
    }
#endif
    Kernel::run(args...);
}

// For kernels that only move elements, with no arithmetic: also compiled for
// AVX-512 with byte permutes (VBMI), where moving every third byte takes one
// permute per vector instead of AVX2's several shuffles and merges. Arithmetic
// kernels stay with runKernel, whose results must not depend on the path.
template <typename Kernel, typename... Args>
void runMoveKernel(Args... args)
{
#ifdef KZ_KERNEL_X86_PATHS
    if (kernel_detail::processorHasAvx512Vbmi()) {
        kernel_detail::runAvx512Vbmi<Kernel>(args...);
        return;
    }
#endif
    runKernel<Kernel>(args...);
}

}  // namespace KZ
