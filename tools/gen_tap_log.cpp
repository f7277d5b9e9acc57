// Writes a tap log of one-minute readings: gen_tap_log <file> [days] [year].
// Defaults to the 365 days of 2014 (525,600 lines).  Fixed seed, so every run writes the same
// bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file> [days] [year]\n", argv[0]);
    return 2;
  }
  const long days = argc > 2 ? std::atol(argv[2]) : 365;
  int year = argc > 3 ? std::atoi(argv[3]) : 2014;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  static char buf[1 << 20];
  std::setvbuf(out, buf, _IOFBF, sizeof buf);

  std::mt19937 rng(20141227);
  std::normal_distribution<double> noise(0.0, 6.0);
  constexpr double kPi = 3.14159265358979323846;
  double energy = 12345;          // Wh
  unsigned long elapsed = 67890;  // s
  int month = 1, day = 1;
  long lines = 0;
  for (long d = 0; d < days; ++d) {
    for (int minute = 0; minute < 24 * 60; ++minute) {
      // A household-like day: low at night, a morning and an evening peak.
      const double t = minute / 1440.0;
      double power = 60 + 140 * std::pow(std::sin(kPi * t), 2) +
                     220 * std::exp(-std::pow((t - 0.8) * 12, 2)) + noise(rng);
      if (power < 0) power = 0;
      energy += power / 60;
      elapsed += 60;
      std::fprintf(out, "%04d/%02d/%02d,%02d:%02d, %.0f, %.0f, %lu\n", year, month, day,
                   minute / 60, minute % 60, power, energy, elapsed);
      ++lines;
    }
    if (++day > days_in_month(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%ld lines written to %s\n", lines, argv[1]);
  return 0;
}
