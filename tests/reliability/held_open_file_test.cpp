// A terminal that keeps its punch file open across a run: what it appends after the run has read
// the file must still be sent, so the claimed file may not be deleted under it.
#include <fcntl.h>
#include <unistd.h>

#include "punch_fixture.h"
#include "service_setup.h"

namespace kavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HeldOpenFile : public PunchTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string Line(int minute) const {
    char buf[64];
    if (GetParam())
      std::snprintf(buf, sizeof buf, "%4d 05/03/24 08:%02d:00 000x", 7, minute);
    else
      std::snprintf(buf, sizeof buf, "7;\"05/03/2024 08:%02d:00\";x", minute);
    return buf;
  }
  void Append(int fd, int minute) const {
    const std::string bytes = Line(minute) + "\r\n";
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::vector<std::string> Failures() { return SendFolder(fx, GetParam()); }
  // The clock times the double received, in order.
  std::vector<std::string> Times() const {
    std::vector<std::string> out;
    for (const auto& r : fd.requests())
      out.push_back(r.Json()["clock_time"].get<std::string>().substr(11, 5));
    return out;
  }
};

TEST_P(HeldOpenFile, LinesAppendedAfterTheRunAreSentByTheNext) {
  if (!FileLeasesAvailable(punch.path())) GTEST_SKIP() << "no file leases here: an open file cannot be seen";
  const int terminal = ::open(Path("p.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(terminal, 0);
  Append(terminal, 1);
  EXPECT_THAT(Failures(), ::testing::IsEmpty());
  EXPECT_THAT(logged, ElementsAre(HasSubstr("is still open in another program")));
  Append(terminal, 2);  // into the claimed file: the terminal still has it open
  EXPECT_THAT(Failures(), ::testing::IsEmpty());
  EXPECT_THAT(Times(), ElementsAre("08:01", "08:02"));

  ::close(terminal);
  EXPECT_THAT(Failures(), ::testing::IsEmpty());
  EXPECT_THAT(NamesIn(results() / TDM_Fitxers::kClaimedFolder), ::testing::IsEmpty());
  EXPECT_THAT(NamesIn(results() / TDM_Fitxers::kProgressFolder), ::testing::IsEmpty());
  EXPECT_THAT(Times(), ElementsAre("08:01", "08:02"));  // nothing posted twice
  const fs::path sent = results() / (GetParam() ? "202403050930 p.txt" : "p.txt");
  EXPECT_THAT(LinesOf(sent), ElementsAre(Line(1), Line(2)));
}

INSTANTIATE_TEST_SUITE_P(Formats, HeldOpenFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HanvonA" : "ZKTecoA"; });

}  // namespace
}  // namespace kavro::test
