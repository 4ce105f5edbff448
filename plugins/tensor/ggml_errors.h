// ggml's error lines kept for the failure text of a ggml reader (inside the
// tensor layer only; tensor.cpp's log route feeds it).
#pragma once

#include <string>
#include <string_view>

namespace vx::tensor {

// While one lives, the first error line ggml logs on this thread is kept (its
// "function: " prefix dropped), so that a failed ggml reader can say why.
class GgmlErrors {
public:
    GgmlErrors();
    ~GgmlErrors();
    GgmlErrors(const GgmlErrors&) = delete;
    GgmlErrors& operator=(const GgmlErrors&) = delete;
    const std::string& first() const { return first_; }

    // The error line the log route hands to this thread's innermost instance.
    static void note(std::string_view line);

private:
    std::string first_;
    GgmlErrors* outer_;
};

}  // namespace vx::tensor
