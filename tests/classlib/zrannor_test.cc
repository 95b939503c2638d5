// Normal and gamma variates: reproducible from the seed, the uniforms they
// consume, and their first two moments over 10^6 draws within sampling
// error (closed forms: mean 0 and variance 1; mean and variance a).
#include "classlib/zrannor.h"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "numeric/zranuni.h"

namespace {

constexpr int kDraws = 1000000;

struct Moments {
  double mean, variance;
};

template <typename Draw>
Moments Sample(Draw draw) {
  double sum = 0.0, sum2 = 0.0;
  for (int i = 0; i < kDraws; ++i) {
    const double v = draw();
    sum += v;
    sum2 += v * v;
  }
  const double mean = sum / kDraws;
  return {mean, sum2 / kDraws - mean * mean};
}

TEST(zrannor, ReproducibleAndTwoUniformsPerDeviate) {
  int32_t a = 12345, b = 12345, u = 12345;
  const double first = zrannor(&a);
  EXPECT_EQ(first, zrannor(&b));
  zranuni(&u);
  const double u2 = zranuni(&u);
  int32_t c = 12345;
  const double u1 = zranuni(&c);
  EXPECT_DOUBLE_EQ(first, std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2));
  zrannor(&a);
  for (int i = 0; i < 2; ++i) zranuni(&u);
  EXPECT_EQ(a, u);  // two deviates, four uniforms
}

TEST(zrannor, MomentsWithinSamplingError) {
  int32_t seed = 987654321;
  const Moments m = Sample([&] { return zrannor(&seed); });
  // Standard errors: 1/sqrt(n) for the mean, sqrt(2/n) for the variance.
  EXPECT_NEAR(m.mean, 0.0, 4.0 / std::sqrt(kDraws));
  EXPECT_NEAR(m.variance, 1.0, 4.0 * std::sqrt(2.0 / kDraws));
}

TEST(zrangam, MomentsWithinSamplingError) {
  for (double a : {0.3, 0.5, 1.0, 2.5, 5.0, 60.0}) {
    SCOPED_TRACE(a);
    int32_t seed = 4242;
    GammaDrawState state{};
    const Moments m = Sample([&] { return zrangam(&seed, a, &state); });
    // Var of the mean a/n; var of the sample variance about (2a^2 + 6a)/n.
    EXPECT_NEAR(m.mean, a, 4.0 * std::sqrt(a / kDraws));
    EXPECT_NEAR(m.variance, a, 4.0 * std::sqrt((2 * a * a + 6 * a) / kDraws));
  }
}

TEST(zrangam, ShapeOneIsOneExponentialPerUniform) {
  int32_t seed = 77, u = 77;
  GammaDrawState state{};
  for (int i = 0; i < 5; ++i) {
    const double g = zrangam(&seed, 1.0, &state);
    EXPECT_DOUBLE_EQ(g, -std::log(zranuni(&u)));
  }
  EXPECT_EQ(seed, u);
}

TEST(zrangam, AlternatingShapesReproduce) {
  const double shapes[] = {0.7, 3.0, 0.7, 12.0, 3.0, 1.0};
  double first[6];
  int32_t seed = 31337;
  GammaDrawState state{};
  for (int i = 0; i < 6; ++i) first[i] = zrangam(&seed, shapes[i], &state);
  EXPECT_EQ(state.shape, 1.0);
  seed = 31337;
  GammaDrawState fresh{};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(zrangam(&seed, shapes[i], &fresh), first[i]);
}

}  // namespace
