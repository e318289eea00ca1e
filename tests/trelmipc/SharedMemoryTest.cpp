#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "TrelmIPC.h"
#include "support/ChildProcess.h"
#include "support/UniqueName.h"

namespace {

using wltest::UniqueName;

std::string Narrow(const wchar_t* text) { return std::string(text, text + wcslen(text)); }

}  // namespace

// argv[2]: block name. Opens the block, checks the parent's pattern, answers
// with its own, and reports the size it sees as the exit code.
WL_CHILD_MAIN(memory_peer) {
    if (argc < 3) return 90;
    const std::string name = Narrow(argv[2]);
    TrelmMemory memory = ShareMemoryOpen(name.c_str());
    if (memory == 0) return 91;
    unsigned char* data = static_cast<unsigned char*>(ShareMemoryGetData(memory));
    uint32_t size = ShareMemoryGetSize(memory);
    for (uint32_t i = 0; i < size; ++i)
        if (data[i] != static_cast<unsigned char>(i * 7)) return 92;
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 13);
    // Attaching by creation with the same size works; another size is refused.
    TrelmMemory same = ShareMemoryCreate(name.c_str(), size);
    TrelmMemory other = ShareMemoryCreate(name.c_str(), size + 1);
    int result = (same != 0 && ShareMemoryGetData(same) != nullptr && other == 0)
                     ? static_cast<int>(size)
                     : 93;
    ShareMemoryDisconnect(same);
    ShareMemoryDisconnect(memory);
    return result;
}

TEST(SharedMemory, BothSidesSeeTheSameBytesAndSize) {
    const std::string name = UniqueName("trelm_mem_peer");
    const uint32_t size = 16 + 4 * 2 * 4;  // a 4 x 2 shared bitmap
    TrelmMemory memory = ShareMemoryCreate(name.c_str(), size);
    ASSERT_NE(0u, memory);
    EXPECT_EQ(size, ShareMemoryGetSize(memory));
    unsigned char* data = static_cast<unsigned char*>(ShareMemoryGetData(memory));
    ASSERT_NE(nullptr, data);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7);

    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("memory_peer", std::wstring(name.begin(), name.end())));
    EXPECT_EQ(static_cast<int>(size), child.Wait(20000));
    for (uint32_t i = 0; i < size; ++i)
        ASSERT_EQ(static_cast<unsigned char>(i * 13), data[i]) << "byte " << i;
    EXPECT_NE(0, ShareMemoryDisconnect(memory));
}

TEST(SharedMemory, SizesAreExactAndChecked) {
    const std::string name = UniqueName("trelm_mem_sizes");
    struct Case {
        uint32_t size;
    } cases[] = {{1}, {48}, {4095}, {4096}, {4097}, {1u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string blockName = name + "_" + std::to_string(c.size);
        TrelmMemory created = ShareMemoryCreate(blockName.c_str(), c.size);
        ASSERT_NE(0u, created);
        TrelmMemory opened = ShareMemoryOpen(blockName.c_str());
        ASSERT_NE(0u, opened);
        EXPECT_EQ(c.size, ShareMemoryGetSize(created));
        EXPECT_EQ(c.size, ShareMemoryGetSize(opened));
        EXPECT_EQ(0u, ShareMemoryCreate(blockName.c_str(), c.size + 1));
        EXPECT_EQ(0u, ShareMemoryCreate(blockName.c_str(), c.size - 1));
        // The two views map the same bytes, right up to the last one.
        unsigned char* a = static_cast<unsigned char*>(ShareMemoryGetData(created));
        unsigned char* b = static_cast<unsigned char*>(ShareMemoryGetData(opened));
        a[0] = 0xA5;
        a[c.size - 1] = 0x5A;
        EXPECT_EQ(0x5A, b[c.size - 1]);
        EXPECT_EQ(a[0], b[0]);
        ShareMemoryDisconnect(opened);
        ShareMemoryDisconnect(created);
    }
}

TEST(SharedMemory, RefusesBadNamesSizesAndHandles) {
    EXPECT_EQ(0u, ShareMemoryCreate(nullptr, 16));
    EXPECT_EQ(0u, ShareMemoryCreate("", 16));
    EXPECT_EQ(0u, ShareMemoryCreate(UniqueName("trelm_mem_zero").c_str(), 0));
    EXPECT_EQ(0u, ShareMemoryCreate(UniqueName("trelm_mem_huge").c_str(), 0xFFFFFFF0u));
    EXPECT_EQ(0u, ShareMemoryCreate("Global\\trelm", 16));
    EXPECT_EQ(0u, ShareMemoryCreate(std::string(300, 'x').c_str(), 16));
    EXPECT_EQ(0u, ShareMemoryOpen(UniqueName("trelm_mem_absent").c_str()));
    EXPECT_EQ(0u, ShareMemoryOpen(nullptr));
    EXPECT_EQ(nullptr, ShareMemoryGetData(0));
    EXPECT_EQ(0u, ShareMemoryGetSize(12345));
    EXPECT_EQ(0, ShareMemoryDisconnect(0));

    // A disconnected handle is dead for good, and the block goes with its last view.
    const std::string name = UniqueName("trelm_mem_gone");
    TrelmMemory memory = ShareMemoryCreate(name.c_str(), 64);
    ASSERT_NE(0u, memory);
    EXPECT_NE(0, ShareMemoryDisconnect(memory));
    EXPECT_EQ(0, ShareMemoryDisconnect(memory));
    EXPECT_EQ(nullptr, ShareMemoryGetData(memory));
    EXPECT_EQ(0u, ShareMemoryOpen(name.c_str()));
}

// A header rewritten after creation changes nothing on a side that has
// already attached, and one that claims more than the mapping holds is refused.
TEST(SharedMemory, ForgedHeaderIsNotBelieved) {
    const std::string name = UniqueName("trelm_mem_forged");
    TrelmMemory memory = ShareMemoryCreate(name.c_str(), 100);
    ASSERT_NE(0u, memory);
    TrelmMemory early = ShareMemoryOpen(name.c_str());
    ASSERT_NE(0u, early);
    // The header sits just in front of the data; its size fields are the
    // second and third words.
    uint32_t* header = reinterpret_cast<uint32_t*>(static_cast<char*>(ShareMemoryGetData(memory)) - 64);
    ASSERT_EQ(100u, header[1]);
    header[1] = 0x10000000u;
    header[2] = ~0x10000000u;
    EXPECT_EQ(100u, ShareMemoryGetSize(early));
    EXPECT_EQ(100u, ShareMemoryGetSize(memory));
    EXPECT_EQ(0u, ShareMemoryOpen(name.c_str()));
    header[1] = 100;  // torn: size and check disagree
    EXPECT_EQ(0u, ShareMemoryOpen(name.c_str()));
    header[2] = ~100u;
    TrelmMemory late = ShareMemoryOpen(name.c_str());
    EXPECT_NE(0u, late);
    ShareMemoryDisconnect(late);
    ShareMemoryDisconnect(early);
    ShareMemoryDisconnect(memory);
}
