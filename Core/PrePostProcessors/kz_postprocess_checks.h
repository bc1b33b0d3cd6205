#pragma once
// Assertion checks whose operands are reported under given texts, for checks
// whose message names an expression other than the one the code evaluates.

#include "Utilities/kz_assert.h"

#define KZ_ASSERT_CMP_AS(helper, a, b, a_text, b_text) \
    KZ_ASSERT_IMPL(2, KZ_RAISE_HANDLER, ::KZ::AssertCheckResult<2>::helper((a), (b), (a_text), (b_text)))
#define KZ_ASSERT_EQ_AS(a, b, a_text, b_text) KZ_ASSERT_CMP_AS(CompareHelperEQ, a, b, a_text, b_text)
#define KZ_ASSERT_NE_AS(a, b, a_text, b_text) KZ_ASSERT_CMP_AS(CompareHelperNE, a, b, a_text, b_text)
#define KZ_ASSERT_GE_AS(a, b, a_text, b_text) KZ_ASSERT_CMP_AS(CompareHelperGE, a, b, a_text, b_text)
#define KZ_ASSERT_LE_AS(a, b, a_text, b_text) KZ_ASSERT_CMP_AS(CompareHelperLE, a, b, a_text, b_text)
