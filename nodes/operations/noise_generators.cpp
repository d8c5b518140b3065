// Built with -ffp-contract=off: a fused multiply-add would change the last bits of the noise.
#include "noise_generators.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvarn {
namespace {

/// The floor as a 64-bit integer: NaN gives 0, values beyond the range saturate. Below 2^31 it is
/// the 32-bit floor (truncation, minus one where the truncated value lies above).
int64_t Floor64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (value < -0x1p63) return std::numeric_limits<int64_t>::min();
    int64_t floor = static_cast<int64_t>(value);
    if (static_cast<double>(floor) > value) --floor;  // only for |value| < 2^52, so it cannot wrap
    return floor;
}

/// The low 32 bits, as the hash arithmetic takes a coordinate.
uint32_t Low32(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }

/// A neighbour coordinate, wrapping at the ends of the range instead of overflowing.
int64_t Offset(int64_t value, int offset) {
    return static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(static_cast<int64_t>(offset)));
}

// --- simplex noise -------------------------------------------------------------------------------

/// The rank step: of two corner coordinates the greater one's rank grows (NaN compares false).
void Rank(float first, float second, int& firstRank, int& secondRank) {
    if (first > second)
        ++firstRank;
    else
        ++secondRank;
}

float Contribution(const SimplexNoise::Gradient& g, float x, float y, float z, float w) {
    const float r = (((0.6f - x * x) - y * y) - z * z) - w * w;
    if (r < 0.f) return 0.f;
    const float r2 = r * r;
    return (r2 * r2) * (((g.x * x + g.y * y) + g.z * z) + g.w * w);
}

/// Corners 2 and 3 of the simplex: the offset taken in single precision, the unskew in double.
float MiddleCorner(float coordinate, int offset, double unskew) {
    return static_cast<float>(static_cast<double>(coordinate - static_cast<float>(offset)) + unskew);
}

/// The fractal sum both noises share: octaves of rising frequency and falling amplitude,
/// normalised by the sum of the amplitudes. The sum ends before an octave that is no longer
/// defined: its frequency or amplitude is not finite, or its noise is NaN because its position
/// left the range of the noise (a NaN first octave is a NaN input, and stays). It also ends at an
/// amplitude of 0, which would add nothing. A normaliser of 0 gives 0.
template <class Noise>
float FractalSum(int32_t octaves, float initialTotal, float lacunarity, float persistence, Noise&& noise) {
    const int32_t count = octaves > 0 ? octaves : 1;
    float frequency = 1.f, amplitude = 1.f, sum = 0.f, total = initialTotal;
    for (int32_t octave = 0; octave < count; ++octave) {
        if (!std::isfinite(frequency) || !std::isfinite(amplitude) || amplitude == 0.f) break;
        const float value = noise(frequency);
        if (std::isnan(value) && octave > 0) break;
        sum = sum + value * amplitude;
        total = total + amplitude;
        frequency = frequency * lacunarity;
        amplitude = amplitude * persistence;
    }
    return total == 0.f ? 0.f : sum / total;
}

// --- Worley noise --------------------------------------------------------------------------------

constexpr uint32_t kStreamMultiplier = 1402024253u, kStreamIncrement = 586950981u;

uint32_t Advance(uint32_t stream) { return stream * kStreamMultiplier + kStreamIncrement; }

/// A stream's number as a coordinate in (0, 1) of its cell.
float UnitSample(uint32_t number) { return (static_cast<float>(number) + 0.5f) * 0x1p-32f; }

/// The cubic through the samples at the four integer times around the time, at fraction t.
float Cubic(const float p[4], float t, float t2) {
    const float a = ((p[3] - p[2]) - p[0]) + p[1];
    return p[1] + ((((p[0] - p[1]) - a) * t2 + (t * a) * t2) + (p[2] - p[0]) * t);
}

/// Worley's feature-point counts, indexed by the top eight bits of the cell hash.
constexpr int32_t kPointCount[256] = {
    4, 3, 1, 1, 1, 2, 4, 2, 2, 2, 5, 1, 0, 2, 1, 2, 2, 0, 4, 3, 2, 1, 2, 1, 3, 2, 2, 4, 2, 2, 5, 1,
    2, 3, 2, 2, 2, 2, 2, 3, 2, 4, 2, 5, 3, 2, 2, 2, 5, 3, 3, 5, 2, 1, 3, 3, 4, 4, 2, 3, 0, 4, 2, 2,
    2, 1, 3, 2, 2, 2, 3, 3, 3, 1, 2, 0, 2, 1, 1, 2, 2, 2, 2, 5, 3, 2, 3, 2, 3, 2, 2, 1, 0, 2, 1, 1,
    2, 1, 2, 2, 1, 3, 4, 2, 2, 2, 5, 4, 2, 4, 2, 2, 5, 4, 3, 2, 2, 5, 4, 3, 3, 3, 5, 2, 2, 2, 2, 2,
    3, 1, 1, 4, 2, 1, 3, 3, 4, 3, 2, 4, 3, 3, 3, 4, 5, 1, 4, 2, 4, 3, 1, 2, 3, 5, 3, 2, 1, 3, 1, 3,
    3, 3, 2, 3, 1, 5, 5, 4, 2, 2, 4, 1, 3, 4, 1, 5, 3, 3, 5, 3, 4, 3, 2, 2, 1, 1, 1, 1, 1, 2, 4, 5,
    4, 5, 4, 2, 1, 5, 1, 1, 2, 3, 3, 3, 2, 5, 2, 3, 3, 2, 0, 2, 1, 1, 4, 2, 1, 3, 2, 1, 2, 2, 3, 2,
    5, 5, 3, 4, 5, 5, 2, 4, 4, 5, 3, 2, 2, 2, 1, 4, 2, 3, 3, 4, 2, 5, 4, 2, 4, 2, 2, 2, 4, 5, 3, 2,
};

/// The 26 neighbour cells in the order they are tested: faces, edges, then corners.
constexpr int kNeighbours[26][3] = {
    {-1, 0, 0},  {0, -1, 0},  {0, 0, -1},  {1, 0, 0},   {0, 1, 0},    {0, 0, 1},   {-1, -1, 0},
    {-1, 0, -1}, {0, -1, -1}, {1, 1, 0},   {1, 0, 1},   {0, 1, 1},    {-1, 1, 0},  {-1, 0, 1},
    {0, -1, 1},  {1, -1, 0},  {1, 0, -1},  {0, 1, -1},  {-1, -1, -1}, {-1, -1, 1}, {-1, 1, -1},
    {-1, 1, 1},  {1, -1, -1}, {1, -1, 1},  {1, 1, -1},  {1, 1, 1},
};

}  // namespace

// --- glibc's generator ---------------------------------------------------------------------------

GlibcRandom::GlibcRandom(uint32_t seed) {
    if (seed == 0) seed = 1;
    int32_t word = static_cast<int32_t>(seed);
    m_state[0] = seed;
    for (int i = 1; i < kDegree; ++i) {
        // word = 16807 · word mod (2^31 − 1) by Schrage's method, as glibc forms it.
        const int64_t high = word / 127773, low = word % 127773;
        int64_t next = 16807 * low - 2836 * high;
        if (next < 0) next += 2147483647;
        word = static_cast<int32_t>(next);
        m_state[i] = static_cast<uint32_t>(word);
    }
    for (int i = 0; i < 10 * kDegree; ++i) Next();
}

int32_t GlibcRandom::Next() {
    const uint32_t value = m_state[m_front] += m_state[m_rear];
    if (++m_front == kDegree) m_front = 0;
    if (++m_rear == kDegree) m_rear = 0;
    return static_cast<int32_t>(value >> 1);
}

// --- simplex noise -------------------------------------------------------------------------------

void SimplexNoise::Init(int32_t newSeed) {
    F4 = static_cast<float>((std::sqrt(5.0) - 1.0) / 4.0);
    G4 = static_cast<float>((5.0 - std::sqrt(5.0)) / 20.0);
    // One component 0 (x first, w last), the other three taking the signs +++, ++-, ... ---.
    for (int zero = 0; zero < 4; ++zero) {
        for (int signs = 0; signs < 8; ++signs) {
            float components[4];
            int bit = 2;
            for (int axis = 0; axis < 4; ++axis)
                components[axis] = axis == zero ? 0.f : (signs >> bit--) & 1 ? -1.f : 1.f;
            grad4[zero * 8 + signs] = {components[0], components[1], components[2], components[3]};
        }
    }
    perm.resize(512, PermEntry{0, 0});
    Reseed(newSeed);
}

void SimplexNoise::Reseed(int32_t newSeed) {
    seed = newSeed;
    GlibcRandom random(static_cast<uint32_t>(newSeed));
    for (int n = 0; n < 256; ++n)
        perm[n] = PermEntry{static_cast<int16_t>(n), static_cast<int16_t>(random.Next() & 0xFFFF)};
    // libstdc++'s introsort on the key alone decides the order of equal keys, which the noise
    // depends on: neither a stable sort nor a comparison that includes the value gives the same.
    std::sort(perm.begin(), perm.begin() + 256,
              [](const PermEntry& a, const PermEntry& b) { return a.key < b.key; });
    std::copy(perm.begin(), perm.begin() + 256, perm.begin() + 256);
}

float SimplexNoise::Noise4(float x, float y, float z, float w) const {
    const float s = (((x + y) + z) + w) * F4;
    const int64_t i = Floor64(x + s), j = Floor64(y + s), k = Floor64(z + s), l = Floor64(w + s);
    // The sum is exact below 2^53, so it rounds once to single precision, as the integer sum would.
    const double cellSum = ((static_cast<double>(i) + static_cast<double>(j)) + static_cast<double>(k)) +
                           static_cast<double>(l);
    const float t = static_cast<float>(cellSum) * G4;
    const float x0 = x - (static_cast<float>(i) - t), y0 = y - (static_cast<float>(j) - t),
                z0 = z - (static_cast<float>(k) - t), w0 = w - (static_cast<float>(l) - t);

    int rx = 0, ry = 0, rz = 0, rw = 0;
    Rank(x0, y0, rx, ry);
    Rank(x0, z0, rx, rz);
    Rank(x0, w0, rx, rw);
    Rank(y0, z0, ry, rz);
    Rank(y0, w0, ry, rw);
    Rank(z0, w0, rz, rw);
    const int i1 = rx >= 3, j1 = ry >= 3, k1 = rz >= 3, l1 = rw >= 3;
    const int i2 = rx >= 2, j2 = ry >= 2, k2 = rz >= 2, l2 = rw >= 2;
    const int i3 = rx >= 1, j3 = ry >= 1, k3 = rz >= 1, l3 = rw >= 1;

    const float x1 = (x0 - static_cast<float>(i1)) + G4, y1 = (y0 - static_cast<float>(j1)) + G4,
                z1 = (z0 - static_cast<float>(k1)) + G4, w1 = (w0 - static_cast<float>(l1)) + G4;
    const double unskew2 = 2.0 * static_cast<double>(G4), unskew3 = 3.0 * static_cast<double>(G4),
                 unskew4 = 4.0 * static_cast<double>(G4);
    const float x2 = MiddleCorner(x0, i2, unskew2), y2 = MiddleCorner(y0, j2, unskew2),
                z2 = MiddleCorner(z0, k2, unskew2), w2 = MiddleCorner(w0, l2, unskew2);
    const float x3 = MiddleCorner(x0, i3, unskew3), y3 = MiddleCorner(y0, j3, unskew3),
                z3 = MiddleCorner(z0, k3, unskew3), w3 = MiddleCorner(w0, l3, unskew3);
    const float x4 = static_cast<float>((static_cast<double>(x0) - 1.0) + unskew4),
                y4 = static_cast<float>((static_cast<double>(y0) - 1.0) + unskew4),
                z4 = static_cast<float>((static_cast<double>(z0) - 1.0) + unskew4),
                w4 = static_cast<float>((static_cast<double>(w0) - 1.0) + unskew4);

    const int ii = static_cast<int>(Low32(i) & 255), jj = static_cast<int>(Low32(j) & 255),
              kk = static_cast<int>(Low32(k) & 255), ll = static_cast<int>(Low32(l) & 255);
    const auto P = [this](int n) { return static_cast<int>(perm[n].value); };
    const int g0 = P(ii + P(jj + P(kk + P(ll)))) % 32;
    const int g1 = P(ii + i1 + P(jj + j1 + P(kk + k1 + P(ll + l1)))) % 32;
    const int g2 = P(ii + i2 + P(jj + j2 + P(kk + k2 + P(ll + l2)))) % 32;
    const int g3 = P(ii + i3 + P(jj + j3 + P(kk + k3 + P(ll + l3)))) % 32;
    const int g4 = P(ii + 1 + P(jj + 1 + P(kk + 1 + P(ll + 1)))) % 32;

    const float e0 = Contribution(grad4[g0], x0, y0, z0, w0);
    const float e1 = Contribution(grad4[g1], x1, y1, z1, w1);
    const float e2 = Contribution(grad4[g2], x2, y2, z2, w2);
    const float e3 = Contribution(grad4[g3], x3, y3, z3, w3);
    const float e4 = Contribution(grad4[g4], x4, y4, z4, w4);
    return ((((e0 + e1) + e2) + e3) + e4) * 27.f;
}

float SimplexNoise::Fractal(int32_t octaves, float time, float x, float y, float z, float lacunarity,
                            float persistence) const {
    return FractalSum(octaves, 0.0001f, lacunarity, persistence, [&](float f) {
        return Noise4(x * f, y * f, z * f, time * f);
    });
}

// --- Worley noise --------------------------------------------------------------------------------

WorleyNoise::WorleyNoise() { std::copy(std::begin(kPointCount), std::end(kPointCount), pointCount); }

void WorleyNoise::TestCell(int64_t a, int64_t b, int64_t c, const Position& position, float t, float& F) const {
    const uint32_t hash =
        702395077u * Low32(a) + 915488749u * Low32(b) + 2120969693u * Low32(c) + static_cast<uint32_t>(seed);
    const int32_t count = pointCount[hash >> 24];
    if (count <= 0) return;

    // One stream per integer time around the time step: T - 1, T, T + 1, T + 2.
    uint32_t streams[4];
    for (int d = 0; d < 4; ++d)
        streams[d] = (hash + static_cast<uint32_t>(timeStep) + static_cast<uint32_t>(d - 1)) * kStreamMultiplier +
                     kStreamIncrement;
    const float t2 = t * t;
    const float cellX = static_cast<float>(a), cellY = static_cast<float>(b), cellZ = static_cast<float>(c);
    for (int32_t point = 0; point < count; ++point) {
        float samples[3][4];  // per axis, per time
        for (int d = 0; d < 4; ++d) {
            for (int axis = 0; axis < 3; ++axis) {
                streams[d] = Advance(streams[d]);
                samples[axis][d] = UnitSample(streams[d]);
            }
            streams[d] = Advance(streams[d]);  // where the next point's samples start
        }
        const float dx = (Cubic(samples[0], t, t2) + cellX) - position.x;
        const float dy = (Cubic(samples[1], t, t2) + cellY) - position.y;
        const float dz = (Cubic(samples[2], t, t2) + cellZ) - position.z;
        const float distance2 = (dx * dx + dy * dy) + dz * dz;
        if (F > distance2) F = distance2;
    }
}

float WorleyNoise::F1(double time, float x, float y, float z) {
    timeStep = static_cast<int32_t>(Low32(Floor64(time)));
    const float t = static_cast<float>(time - std::floor(time));
    const Position position{x * density, y * density, z * density};

    constexpr float kFarthest = 999999.9f;
    float F = kFarthest;
    const int64_t i = Floor64(position.x), j = Floor64(position.y), k = Floor64(position.z);
    TestCell(i, j, k, position, t, F);

    // Squared distances to the cell's faces below (index 0) and above (index 2); an axis without
    // an offset (index 1) adds 0, which changes no sum, so each bound is formed as written.
    const float fx = position.x - static_cast<float>(i), fy = position.y - static_cast<float>(j),
                fz = position.z - static_cast<float>(k);
    const float boundX[3] = {fx * fx, 0.f, (1.f - fx) * (1.f - fx)};
    const float boundY[3] = {fy * fy, 0.f, (1.f - fy) * (1.f - fy)};
    const float boundZ[3] = {fz * fz, 0.f, (1.f - fz) * (1.f - fz)};
    for (const auto& n : kNeighbours) {
        const float bound = (boundX[n[0] + 1] + boundY[n[1] + 1]) + boundZ[n[2] + 1];
        if (F > bound) TestCell(Offset(i, n[0]), Offset(j, n[1]), Offset(k, n[2]), position, t, F);
    }
    // No point found: the position or the time is not finite, or the position lies beyond 2^63
    // cells. A number here would read as a distance (and turn a level set inside out).
    if (!(F < kFarthest)) return std::numeric_limits<float>::quiet_NaN();
    return 1.f - ((1.f / normaliser) * std::sqrt(F)) * 0.9f;
}

float WorleyNoise::Fractal(int32_t octaves, float time, float x, float y, float z, float lacunarity,
                           float persistence) {
    return FractalSum(octaves, 0.f, lacunarity, persistence, [&](float f) {
        return F1(static_cast<double>(time * f), x * f, y * f, z * f);
    });
}

}  // namespace halvarn
