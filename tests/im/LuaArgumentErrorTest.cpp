// Argument errors of the plugin's Lua glue leave by a longjmp that skips
// C++ destructors, so the glue must raise them before it builds any C++
// object. A failing call with a large first argument, repeated, must not
// grow the process's heap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "tests/im/LuaFixture.h"

namespace {

// Bytes in use on the heap, both arenas and large (mapped) blocks.
size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

class LuaArgumentErrors : public LuaFixture
{
};

TEST_F(LuaArgumentErrors, AFailingCallLeaksNothingItBuilt)
{
    struct Case
    {
        const char* name;
        const char* call;  // fails on a later argument; big is a 1 MB string
        const char* message;
    } cases[] = {
        {"AddRTIMMiss, bad reason", "SLB.im.ImThread.AddRTIMMiss(big, 'two')", "integer expected"},
        {"IncEntityAttributeMetric, bad attribute", "SLB.im.ImThread.IncEntityAttributeMetric(big, nil)",
         "string expected"},
        {"DecryptDatabase_l, bad target", "SLB.im.DecryptDatabase_l(dom, big, big, nil)", "bad argument #4"},
        {"DecryptDatabase_l, bad source", "SLB.im.DecryptDatabase_l(dom, big, {}, 'x')", "bad argument #3"},
    };
    ASSERT_EQ(Run("big = string.rep('/x', 512 * 1024); dom = orv.Dom.Isolated()"), "");
    const int kCalls = 16;
    const size_t kBound = 8u << 20;  // 16 leaked copies would be 16 MB at the least
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string loop =
            "local ok, err\n"
            "for i = 1, " +
            std::to_string(kCalls) + " do\n  ok, err = pcall(function() return " + c.call +
            " end)\n  assert(not ok)\nend\n"
            "lastError = err\n"
            "collectgarbage(); collectgarbage()";
        ASSERT_EQ(Run(loop), "");  // once to settle what the first call allocates for good
        EXPECT_NE(Eval("lastError").find(c.message), std::string::npos) << Eval("lastError");
        const size_t before = HeapInUse();
        ASSERT_EQ(Run(loop), "");
        const size_t after = HeapInUse();
        EXPECT_LT(after, before + kBound) << "the heap grew by " << (after - before) << " bytes";
    }
}
