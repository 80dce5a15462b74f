// The frame of every export: whatever its step throws becomes the export's failure value.
#include "api/export_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

[[noreturn]] uint32_t ThrowBadAlloc() { throw std::bad_alloc(); }
[[noreturn]] uint32_t ThrowSystemError() {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}
[[noreturn]] uint32_t ThrowNoStdException() { throw 42; }

TEST(ExportGuardTest, AnythingThrownBecomesTheFailureValueAndAResultPassesThrough) {
    static_assert(noexcept(GuardedExport<uint32_t>(ThrowBadAlloc, 1U)), "never unwinds");
    EXPECT_EQ(GuardedExport<uint32_t>(ThrowBadAlloc, 1U), 1u);
    EXPECT_EQ(GuardedExport<uint32_t>(ThrowSystemError, 0U), 0u);
    EXPECT_EQ(GuardedExport<uint32_t>(ThrowNoStdException, 7U), 7u);
    EXPECT_EQ(GuardedExport<int32_t>([] { return 0; }, 2), 0) << "a result equal to no failure";
    EXPECT_EQ(GuardedExport<uint32_t>([] { return 5U; }, 0U), 5u);

    static int user_data = 0;
    EXPECT_EQ(GuardedExport<int*>([] { return &user_data; }, nullptr), &user_data);
    EXPECT_EQ(GuardedExport<int*>([]() -> int* { throw std::runtime_error("x"); }, nullptr),
              nullptr);

    int steps = 0;
    GuardedExport<void>([&] { ++steps; }, kNoFailureValue);
    GuardedExport<void>(
        [&] {
            ++steps;
            throw std::logic_error("no result, nothing unwinds");
        },
        kNoFailureValue);
    EXPECT_EQ(steps, 2);
}

}  // namespace
