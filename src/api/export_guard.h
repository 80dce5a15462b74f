// The frame around every export: the step that an export forwards to runs inside one catch-all,
// and whatever it throws (std::bad_alloc, std::system_error from a lock, anything at all) becomes
// the export's failure value. Nothing may unwind into the host: it calls through a C interface,
// maybe from code of another compiler, and has no handler for a C++ exception.
//
//   return GuardedExport<uint32_t>([&] { return registry.CloseDevice(handle); }, 1U);
//       the step's result, or 1 when it threw
//   GuardedExport<void>([&] { registry.SetServerInfo(...); }, kNoFailureValue);
//       an export without a result returns nothing either way
#pragma once

#include <type_traits>

// The failure "value" of an export without a result.
struct NoFailureValue {};
constexpr NoFailureValue kNoFailureValue{};

template <typename Result, typename Step, typename Failure>
Result GuardedExport(const Step& step, Failure failure) noexcept {
    static_assert(std::is_void<Result>::value ? std::is_same<Failure, NoFailureValue>::value
                                              : std::is_convertible<Failure, Result>::value,
                  "an export's failure value is of its result type (kNoFailureValue for void)");
    try {
        return step();
    } catch (...) {
        if constexpr (std::is_void<Result>::value) {
            static_cast<void>(failure);
        } else {
            return failure;
        }
    }
}
