// MD5 of the platform utilities (the APOP digest).
#include <gtest/gtest.h>

#include "WkUtils.h"

TEST(WkUtilsQt, Md5) {
    EXPECT_EQ(MD5SumOfString(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5SumOfString("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // RFC 1939's APOP example.
    EXPECT_EQ(MD5SumOfString("<1896.697170952@dbc.mtview.ca.us>tanstaaf"), "c4c9334bac560ecc979e58001b3e22fb");
    EXPECT_EQ(MD5SumOfString(AnsiString("\0\xff", 2)).size(), 32u);
}
