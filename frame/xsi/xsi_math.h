// The host's vector and matrix types (single precision, row vectors).
#pragma once

namespace XSI {
namespace MATH {

// Holds two vectors and two matrices as fixed float arrays that start at zero and offer element
// access and comparison, but no arithmetic. Comparison is exact, element by element: 0 and -0
// count as equal, and a value holding a NaN is unequal even to itself. The matrices store row
// after row, and Get exposes that storage as one flat run, which their comparison walks. No index
// is checked, so callers must stay in range.
class CVector3f {
public:
    CVector3f() = default;
    CVector3f(float x, float y, float z) : m_v{x, y, z} {}
    float GetX() const { return m_v[0]; }
    float GetY() const { return m_v[1]; }
    float GetZ() const { return m_v[2]; }
    void PutX(float v) { m_v[0] = v; }
    void PutY(float v) { m_v[1] = v; }
    void PutZ(float v) { m_v[2] = v; }
    void Set(float x, float y, float z) { m_v[0] = x; m_v[1] = y; m_v[2] = z; }
    void Get(float& x, float& y, float& z) const { x = m_v[0]; y = m_v[1]; z = m_v[2]; }
    bool operator==(const CVector3f& o) const { return m_v[0] == o.m_v[0] && m_v[1] == o.m_v[1] && m_v[2] == o.m_v[2]; }
    bool operator!=(const CVector3f& o) const { return !(*this == o); }

private:
    float m_v[3] = {0.f, 0.f, 0.f};
};

// Components are written together, by the constructor or Set; there is no setter for a single one.
class CVector4f {
public:
    CVector4f() = default;
    CVector4f(float x, float y, float z, float w) : m_v{x, y, z, w} {}
    float GetX() const { return m_v[0]; }
    float GetY() const { return m_v[1]; }
    float GetZ() const { return m_v[2]; }
    float GetW() const { return m_v[3]; }
    void Set(float x, float y, float z, float w) { m_v[0] = x; m_v[1] = y; m_v[2] = z; m_v[3] = w; }
    bool operator==(const CVector4f& o) const {
        return m_v[0] == o.m_v[0] && m_v[1] == o.m_v[1] && m_v[2] == o.m_v[2] && m_v[3] == o.m_v[3];
    }

private:
    float m_v[4] = {0.f, 0.f, 0.f, 0.f};
};

/// 3x3 matrix; a default matrix is all zeros.
class CMatrix3f {
public:
    // Both indexes must lie in 0..2.
    float GetValue(int row, int col) const { return m_m[row][col]; }
    void SetValue(int row, int col, float v) { m_m[row][col] = v; }
    // Element (row, col) sits at row * 3 + col, so row 1, column 2 is index 5. The pointer refers
    // to this matrix's own storage and ends with it.
    const float* Get() const { return &m_m[0][0]; }
    bool operator==(const CMatrix3f& o) const {
        for (int i = 0; i < 9; ++i) if (Get()[i] != o.Get()[i]) return false;
        return true;
    }
    bool operator!=(const CMatrix3f& o) const { return !(*this == o); }

private:
    float m_m[3][3] = {{0.f, 0.f, 0.f}, {0.f, 0.f, 0.f}, {0.f, 0.f, 0.f}};
};

/// 4x4 matrix; a default matrix is all zeros. Row vectors: translation is in row 3.
class CMatrix4f {
public:
    float GetValue(int row, int col) const { return m_m[row][col]; }
    void SetValue(int row, int col, float v) { m_m[row][col] = v; }
    // Element (row, col) sits at row * 4 + col, so the translation, in row 3, starts at index 12.
    const float* Get() const { return &m_m[0][0]; }
    // Needed before use as a neutral transform, because a default matrix is all zeros and not the
    // identity.
    void SetIdentity() {
        for (int r = 0; r < 4; ++r) for (int c = 0; c < 4; ++c) m_m[r][c] = (r == c) ? 1.f : 0.f;
    }
    bool operator==(const CMatrix4f& o) const {
        for (int i = 0; i < 16; ++i) if (Get()[i] != o.Get()[i]) return false;
        return true;
    }
    bool operator!=(const CMatrix4f& o) const { return !(*this == o); }

private:
    float m_m[4][4] = {{0.f, 0.f, 0.f, 0.f}, {0.f, 0.f, 0.f, 0.f}, {0.f, 0.f, 0.f, 0.f}, {0.f, 0.f, 0.f, 0.f}};
};

}  // namespace MATH
}  // namespace XSI
