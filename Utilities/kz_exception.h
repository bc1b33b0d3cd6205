#pragma once
// The exception type of every error the system reports through errorAdd.

#include <exception>
#include <string>

#include "Utilities/kz_error_types.h"

class KZException : public std::exception {
public:
    KZException(const std::string& text, KZ::KZErrorID id, KZ::ErrorType type) : m_text(text), m_id(id), m_type(type) {}

    const char* what() const noexcept override { return m_text.c_str(); }
    KZ::KZErrorID id() const noexcept { return m_id; }
    KZ::ErrorType type() const noexcept { return m_type; }

private:
    std::string m_text;
    KZ::KZErrorID m_id;
    KZ::ErrorType m_type;
};
