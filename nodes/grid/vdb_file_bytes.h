// Bounded reading of a .vdb file for the file check: every read is tested against the end of the
// region it lies in before it happens, and no count or length read is used as an allocation size.
#pragma once

#include <openvdb/Exceptions.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace halvarn {

class VdbFileBytes {
public:
    /// Reads the open file descriptor fd (not owned) of a file of size bytes.
    VdbFileBytes(int fd, std::string path, uint64_t size) : mFd(fd), mPath(std::move(path)), mSize(size), mEnd(size) {}

    const std::string& Path() const { return mPath; }
    uint64_t Size() const { return mSize; }
    uint64_t Position() const { return mPosition; }
    /// Bytes left before the end of the current region.
    uint64_t Left() const { return mEnd - mPosition; }

    /// Reads the whole file from here on: running past its end means it is truncated.
    void EnterFile(uint64_t position) {
        mPosition = position;
        mEnd = mSize;
        mBlock.clear();
    }
    /// Reads [position, end) of one grid's block: running past its end means the file is damaged.
    /// A block without a known end (files written without grid offsets) runs to the end of the file.
    void EnterBlock(uint64_t position, uint64_t end, const std::string& gridName, bool endKnown) {
        mPosition = position;
        mEnd = end;
        mBlock = "grid \"" + gridName + "\"";
        mBlockEndKnown = endKnown;
    }

    /// Throws the region's error unless count more bytes lie before its end. The texts naming
    /// what is read are plain strings, as the walk reads millions of fields.
    void Need(uint64_t count, const char* what) const {
        if (count <= Left()) return;
        if (mBlock.empty() || !mBlockEndKnown) ThrowTruncated();
        ThrowDamaged(std::string(what) + " does not fit in the grid's block");
    }
    void Skip(uint64_t count, const char* what) {
        Need(count, what);
        mPosition += count;
    }
    void ReadBytes(void* data, uint64_t count, const char* what) {
        Need(count, what);
        char* out = static_cast<char*>(data);
        while (count > 0) {
            if (mPosition < mWindowStart || mPosition >= mWindowStart + mWindow.size()) FillWindow();
            const uint64_t offset = mPosition - mWindowStart;
            const uint64_t chunk = std::min<uint64_t>(count, mWindow.size() - offset);
            std::memcpy(out, mWindow.data() + offset, chunk);
            out += chunk;
            mPosition += chunk;
            count -= chunk;
        }
    }
    template <class T>
    T Read(const char* what) {
        T value{};
        ReadBytes(&value, sizeof(T), what);
        return value;
    }
    /// A byte that OpenVDB loads as a bool: anything but 0 or 1 is damage.
    bool ReadBool(const char* what) {
        const uint8_t byte = Read<uint8_t>(what);
        if (byte > 1) ThrowDamaged(std::string(what) + " holds " + std::to_string(byte) + ", not 0 or 1");
        return byte != 0;
    }
    /// A 32-bit byte count and the bytes, as OpenVDB writes names; the text is kept only when it
    /// is no longer than maxKept bytes (an empty text is returned otherwise).
    std::string ReadString(const std::string& what, uint32_t maxKept) {
        const uint32_t length = Read<uint32_t>((what + "'s length").c_str());
        Need(length, what.c_str());
        if (length > maxKept) {
            mPosition += length;
            return std::string();
        }
        std::string text(length, '\0');
        ReadBytes(text.data(), length, what.c_str());
        return text;
    }

    [[noreturn]] void ThrowTruncated() const { OPENVDB_THROW(openvdb::IoError, "file " << mPath << " is truncated"); }
    /// "file P is damaged: grid "name": detail" inside a grid's block, without the grid elsewhere.
    [[noreturn]] void ThrowDamaged(const std::string& detail) const {
        OPENVDB_THROW(openvdb::IoError,
                      "file " << mPath << " is damaged: " << (mBlock.empty() ? "" : mBlock + ": ") << detail);
    }

private:
    /// Reads on from the position: a small window after a jump (descriptors lie far apart),
    /// twice the last one when reading runs on (up to 64 KiB).
    void FillWindow() {
        constexpr uint64_t kLeastWindowBytes = 1 << 10, kMostWindowBytes = 1 << 16;
        const bool runsOn = !mWindow.empty() && mPosition == mWindowStart + mWindow.size();
        const uint64_t windowBytes = runsOn ? std::min<uint64_t>(2 * mWindow.size(), kMostWindowBytes) : kLeastWindowBytes;
        mWindowStart = mPosition;
        mWindow.resize(std::min<uint64_t>(windowBytes, mSize - mPosition));
        // One call per window, without a seek: descriptors are read one window each.
        if (pread(mFd, mWindow.data(), mWindow.size(), static_cast<off_t>(mPosition)) !=
            static_cast<ssize_t>(mWindow.size())) {
            mWindow.clear();
            ThrowTruncated();  // the file became shorter, or could not be read
        }
    }

    int mFd;
    std::string mPath;
    uint64_t mSize;
    uint64_t mPosition = 0;
    uint64_t mEnd;
    std::string mBlock;  // the grid whose block is read, empty outside blocks
    bool mBlockEndKnown = true;
    std::vector<char> mWindow;
    uint64_t mWindowStart = 0;
};

}  // namespace halvarn
