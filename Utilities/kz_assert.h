#pragma once
// Assertion checks over one, two or three operands. A failed check names the
// condition and the operands' values and goes to an errorAdd-shaped handler:
// errorAdd itself (raising form) or assertHandleCallAdapter (soft form).
// Passing checks format nothing and allocate nothing.

#include <array>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "Utilities/kz_error_handling.h"

namespace KZ {

using ErrorHandlerFn = void (*)(const char*, const char*, const char*, ErrorType, KZErrorID, const std::string&,
                                const std::string&);

namespace assert_detail {

template <typename T>
std::string valueText(const T& value)
{
    std::ostringstream out;
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
        out << "nullptr";
    } else if constexpr (std::is_same_v<T, const unsigned char*> || std::is_same_v<T, unsigned char*>) {
        // Byte pointers print as character strings; a null one as nothing.
        if (value != nullptr) {
            out << reinterpret_cast<const char*>(value);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        out << static_cast<double>(value);
    } else {
        out << value;
    }
    return out.str();
}

// The built-in comparison after the usual arithmetic conversions, written so
// that mixed signedness compares as the language does, without warnings.
template <typename A, typename B>
constexpr auto asCommon(const A& a, const B& b)
{
    if constexpr (std::is_arithmetic_v<A> && std::is_arithmetic_v<B>) {
        using Common = std::common_type_t<A, B>;
        return std::pair<Common, Common>(static_cast<Common>(a), static_cast<Common>(b));
    } else {
        return std::pair<const A&, const B&>(a, b);
    }
}

}  // namespace assert_detail

template <size_t N>
class AssertCheckResult {
    static_assert(N >= 1 && N <= 3, "checks take one, two or three operands");

public:
    struct AssertionCheckContext {
        std::array<std::string, N - 1> operators;
        std::array<std::pair<std::string, std::string>, N> operands;  // {expression, value}
    };

    AssertCheckResult() = default;
    AssertCheckResult(bool passed, const std::array<std::string, N - 1>& operators,
                      const std::array<std::pair<std::string, std::string>, N>& operands)
        : passed(passed), context(std::make_unique<AssertionCheckContext>(AssertionCheckContext{operators, operands}))
    {
    }

    AssertionCheckContext contextGet() const { return context ? *context : AssertionCheckContext{}; }

    static AssertCheckResult CompareHelperBool(bool flag, const char* expression, const char* failing_value)
    {
        static_assert(N == 1);
        if (flag) {
            return passedResult();
        }
        return AssertCheckResult(false, {}, {{{expression, failing_value}}});
    }

#define KZ_DEFINE_COMPARE2(NAME, OP)                                                                               \
    template <typename A, typename B>                                                                              \
    static AssertCheckResult NAME(const A& a, const B& b, const char* a_text, const char* b_text)                  \
    {                                                                                                              \
        static_assert(N == 2);                                                                                     \
        const auto values = assert_detail::asCommon(a, b);                                                         \
        if (values.first OP values.second) {                                                                       \
            return passedResult();                                                                                 \
        }                                                                                                          \
        return AssertCheckResult(false, {#OP},                                                                     \
                                 {{{a_text, assert_detail::valueText(a)}, {b_text, assert_detail::valueText(b)}}}); \
    }

    KZ_DEFINE_COMPARE2(CompareHelperEQ, ==)
    KZ_DEFINE_COMPARE2(CompareHelperGT, >)
    KZ_DEFINE_COMPARE2(CompareHelperGE, >=)
    KZ_DEFINE_COMPARE2(CompareHelperLT, <)
    KZ_DEFINE_COMPARE2(CompareHelperLE, <=)
#undef KZ_DEFINE_COMPARE2

    template <typename A, typename B>
    static AssertCheckResult CompareHelperNE(const A& a, const B& b, const char* a_text, const char* b_text)
    {
        static_assert(N == 2);
        bool differ = false;
        if constexpr (std::is_same_v<B, std::nullptr_t>) {
            differ = a != nullptr;
        } else {
            const auto values = assert_detail::asCommon(a, b);
            differ = values.first != values.second;
        }
        if (differ) {
            return passedResult();
        }
        return AssertCheckResult(false, {"!="},
                                 {{{a_text, assert_detail::valueText(a)}, {b_text, assert_detail::valueText(b)}}});
    }

#define KZ_DEFINE_COMPARE3(NAME, OP1, OP2)                                                                         \
    template <typename V, typename L, typename H>                                                                  \
    static AssertCheckResult NAME(const V& v, const L& low, const H& high, const char* v_text, const char* low_text, \
                                  const char* high_text)                                                           \
    {                                                                                                              \
        static_assert(N == 3);                                                                                     \
        const auto lower = assert_detail::asCommon(low, v);                                                        \
        const auto upper = assert_detail::asCommon(v, high);                                                       \
        if ((lower.first OP1 lower.second) && (upper.first OP2 upper.second)) {                                    \
            return passedResult();                                                                                 \
        }                                                                                                          \
        return AssertCheckResult(false, {#OP1, #OP2},                                                              \
                                 {{{v_text, assert_detail::valueText(v)},                                          \
                                   {low_text, assert_detail::valueText(low)},                                      \
                                   {high_text, assert_detail::valueText(high)}}});                                 \
    }

    KZ_DEFINE_COMPARE3(CompareHelperLELE, <=, <=)
    KZ_DEFINE_COMPARE3(CompareHelperLTLE, <, <=)
#undef KZ_DEFINE_COMPARE3

    bool passed = false;
    std::unique_ptr<AssertionCheckContext> context;

private:
    static AssertCheckResult passedResult()
    {
        AssertCheckResult result;
        result.passed = true;
        return result;
    }
};

// The check site's message, written with stream insertion after a failure.
template <size_t N>
class AssertMessage {
public:
    template <typename T>
    AssertMessage& operator<<(const T& value)
    {
        m_stream << value;
        return *this;
    }
    std::string text() const { return m_stream.str(); }

private:
    std::ostringstream m_stream;
};

template <typename Context, typename Handler>
class AssertErrorPrinter {
public:
    AssertErrorPrinter(ErrorType type, KZErrorID id, const char* file, const char* line, const char* function,
                       Context context, Handler handler)
        : m_type(type), m_id(id), m_file(file), m_line(line), m_function(function), m_context(std::move(context)),
          m_handler(handler)
    {
    }

    template <size_t N>
    AssertErrorPrinter& operator=(const AssertMessage<N>& message)
    {
        static_assert(std::tuple_size_v<decltype(m_context.operands)> == N, "message and check differ in arity");
        std::string report = "Condition '" + conditionText() + "' is not met";

        std::string items;
        for (const auto& operand : m_context.operands) {
            if (operand.second == operand.first) {
                continue;  // literals read the same as their value
            }
            items += (items.empty() ? "" : ", ") + operand.first + " is " + operand.second;
        }
        if (!items.empty()) {
            report += ": " + items;
        }
        const std::string extra = message.text();
        if (!extra.empty()) {
            report += ". " + extra;
        }
        m_handler(m_file, m_line, m_function, m_type, m_id, report, std::string());
        return *this;
    }

private:
    std::string conditionText() const
    {
        const auto& ops = m_context.operands;
        constexpr size_t n = std::tuple_size_v<std::remove_reference_t<decltype(ops)>>;
        if constexpr (n == 1) {
            return ops[0].first + (ops[0].second == "true" ? " is false" : " is true");
        } else if constexpr (n == 2) {
            return ops[0].first + " " + m_context.operators[0] + " " + ops[1].first;
        } else {
            return ops[1].first + " " + m_context.operators[0] + " " + ops[0].first + " " + m_context.operators[1] +
                   " " + ops[2].first;
        }
    }

    ErrorType m_type;
    KZErrorID m_id;
    const char* m_file;
    const char* m_line;
    const char* m_function;
    Context m_context;
    Handler m_handler;
};

}  // namespace KZ

// Check-site macros. The message after the macro is written with <<, and is
// evaluated only when the check fails:
//   KZ_ASSERT_EQ(vec.size(), num_samples) << "Expected: " << num_samples;
#define KZ_ASSERT_IMPL(N, handler, check)                                                                          \
    if (const auto kz_check_result = (check); kz_check_result.passed) {                                            \
    } else                                                                                                         \
        ::KZ::AssertErrorPrinter<::KZ::AssertCheckResult<N>::AssertionCheckContext, ::KZ::ErrorHandlerFn>(          \
            ::KZ::ERROR, ::KZ::ERR_EXECUTION_FAILED, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__,                  \
            kz_check_result.contextGet(), (handler)) = ::KZ::AssertMessage<N>()

#define KZ_CHECK1(handler, cond) \
    KZ_ASSERT_IMPL(1, handler, ::KZ::AssertCheckResult<1>::CompareHelperBool(static_cast<bool>(cond), #cond, "false"))
#define KZ_CHECK_FALSE1(handler, cond) \
    KZ_ASSERT_IMPL(1, handler, ::KZ::AssertCheckResult<1>::CompareHelperBool(!(cond), #cond, "true"))
#define KZ_CHECK2(handler, fn, a, b) KZ_ASSERT_IMPL(2, handler, ::KZ::AssertCheckResult<2>::fn((a), (b), #a, #b))
#define KZ_CHECK3(handler, fn, v, lo, hi) \
    KZ_ASSERT_IMPL(3, handler, ::KZ::AssertCheckResult<3>::fn((v), (lo), (hi), #v, #lo, #hi))

#define KZ_RAISE_HANDLER (&::KZ::ErrorHandling::errorAdd)
#define KZ_SOFT_HANDLER (&::KZ::assertHandleCallAdapter)

// Raising form: a failure is collected, traced, logged and thrown as KZException.
#define KZ_ASSERT(cond) KZ_CHECK1(KZ_RAISE_HANDLER, cond)
#define KZ_ASSERT_FALSE(cond) KZ_CHECK_FALSE1(KZ_RAISE_HANDLER, cond)
#define KZ_ASSERT_FAIL() \
    KZ_ASSERT_IMPL(1, KZ_RAISE_HANDLER, ::KZ::AssertCheckResult<1>::CompareHelperBool(false, "false", "false"))
#define KZ_ASSERT_EQ(a, b) KZ_CHECK2(KZ_RAISE_HANDLER, CompareHelperEQ, a, b)
#define KZ_ASSERT_NE(a, b) KZ_CHECK2(KZ_RAISE_HANDLER, CompareHelperNE, a, b)
#define KZ_ASSERT_GT(a, b) KZ_CHECK2(KZ_RAISE_HANDLER, CompareHelperGT, a, b)
#define KZ_ASSERT_GE(a, b) KZ_CHECK2(KZ_RAISE_HANDLER, CompareHelperGE, a, b)
#define KZ_ASSERT_LT(a, b) KZ_CHECK2(KZ_RAISE_HANDLER, CompareHelperLT, a, b)
#define KZ_ASSERT_LE(a, b) KZ_CHECK2(KZ_RAISE_HANDLER, CompareHelperLE, a, b)
#define KZ_ASSERT_LELE(v, lo, hi) KZ_CHECK3(KZ_RAISE_HANDLER, CompareHelperLELE, v, lo, hi)
#define KZ_ASSERT_LTLE(v, lo, hi) KZ_CHECK3(KZ_RAISE_HANDLER, CompareHelperLTLE, v, lo, hi)

// Soft form: a failure is traced, logged and printed; the code carries on.
#define KZ_SOFT_ASSERT(cond) KZ_CHECK1(KZ_SOFT_HANDLER, cond)
#define KZ_SOFT_ASSERT_FALSE(cond) KZ_CHECK_FALSE1(KZ_SOFT_HANDLER, cond)
#define KZ_SOFT_ASSERT_EQ(a, b) KZ_CHECK2(KZ_SOFT_HANDLER, CompareHelperEQ, a, b)
#define KZ_SOFT_ASSERT_NE(a, b) KZ_CHECK2(KZ_SOFT_HANDLER, CompareHelperNE, a, b)
#define KZ_SOFT_ASSERT_GT(a, b) KZ_CHECK2(KZ_SOFT_HANDLER, CompareHelperGT, a, b)
#define KZ_SOFT_ASSERT_LE(a, b) KZ_CHECK2(KZ_SOFT_HANDLER, CompareHelperLE, a, b)
