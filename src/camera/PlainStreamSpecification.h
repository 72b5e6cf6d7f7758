#pragma once

#include <string>

#include "camera/StreamSpecification.h"

/// A stream the user named by URL (-u); it overrules every video option.
class PlainStreamSpecification : public StreamSpecification {
public:
    explicit PlainStreamSpecification(std::string url) : url(std::move(url)) {}

    ~PlainStreamSpecification() override = default;
    void AppendPath(std::string& out) const override;
    bool IsCompleteUrl() const override;

    /// Exactly as typed.
    std::string url;
};
