// cdready tests: the tree that the UDF layout tests lay out in every way the
// udf driver reads (Top.txt, and Deep File.txt in Sub), and the check that
// an image so laid out is read whole.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "udf_fixture.h"

namespace testsupport {

// The root's identifiers in partition `p`, Sub's entry at its block `sub`.
inline std::string layout_root(uint16_t p = 0, uint32_t sub = 2)
{
    return udf_fixture::parent({1, p}) + udf_fixture::fid(0, udf_fixture::cs0("Top.txt"), {900, p}) +
           udf_fixture::fid(FID_DIRECTORY, udf_fixture::cs0("Sub"), {sub, p});
}

// Sub's identifiers. Implementation use makes Deep File.txt's long (up to a
// block, the driver's limit).
inline std::string layout_sub(uint16_t p = 0, uint16_t impl_use = 600)
{
    return udf_fixture::parent({1, p}) + udf_fixture::fid(0, udf_fixture::cs0("Deep File.txt"), {901, p}, impl_use);
}

// Saves the image and checks that the probe takes it and the walk finds
// both files, and misses Deep File.txt once the mounted tree lacks it.
inline void expect_layout_read(udf_fixture& f, const std::string& image)
{
    f.save(image);
    temp_dir root;
    write_file(root / "Top.txt");
    write_file(root / "Sub/Deep File.txt");
    const int quiet = cdready.quiet_flag;
    cdready.quiet_flag = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(probe_udf_volume(image.c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    cdready.quiet_flag = 1;
    EXPECT_EQ(check_udf_volume(image.c_str(), root.path.c_str()), 0);
    std::filesystem::remove(root / "Sub/Deep File.txt");
    EXPECT_EQ(check_udf_volume(image.c_str(), root.path.c_str()), RC_NOJOLIET);
    cdready.quiet_flag = quiet;
}

}  // namespace testsupport
