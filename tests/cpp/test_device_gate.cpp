// Pure text of the device gate: serial checks, forwarded addresses, registration text and
// the option blocks.
#include <gtest/gtest.h>

#include <string>

#include "gate_text.hpp"

using namespace tallydesk::core;

TEST(AcceptableSerial, RefusesEmptyLongAndNonPrintable) {
  EXPECT_TRUE(acceptable_serial("CGXN201260001", 50));
  // The limit is inclusive: 50 characters pass against a limit of 50, and 51 do not.
  EXPECT_TRUE(acceptable_serial(std::string(50, 'S'), 50));
  EXPECT_FALSE(acceptable_serial(std::string(51, 'S'), 50));
  EXPECT_FALSE(acceptable_serial("", 50));
  // Tab, newline, non-ASCII bytes and an embedded NUL are all refused. The NUL case is built with
  // an explicit length of 4, because a C string would end before the NUL.
  EXPECT_FALSE(acceptable_serial("SN\t1", 50));
  EXPECT_FALSE(acceptable_serial("SN\n1", 50));
  EXPECT_FALSE(acceptable_serial("SN\xc3\xa9", 50));
  EXPECT_FALSE(acceptable_serial(std::string("SN\0X", 4), 50));
}

TEST(FirstForwardedAddress, TrimsAndSkipsEmptyItems) {
  // Items are split at commas and trimmed of spaces and tabs. The first non-empty item is the
  // answer, and what follows it does not matter.
  EXPECT_EQ(first_forwarded_address("10.0.0.7, 10.0.0.1"), "10.0.0.7");
  EXPECT_EQ(first_forwarded_address(", 10.0.0.8"), "10.0.0.8");
  EXPECT_EQ(first_forwarded_address("  ,\t, 10.0.0.9 ,x"), "10.0.0.9");
  // When every item is empty, the result is the empty string rather than a failure.
  EXPECT_EQ(first_forwarded_address(",,"), "");
  EXPECT_EQ(first_forwarded_address(""), "");
}

TEST(RegistryInfoText, RenamesKeysInOrderAndSplitsAtCommas) {
  // Each comma-separated item becomes its own line, in input order, with known keys renamed.
  EXPECT_EQ(registry_info_text("DeviceType=acc,FirmVer=Ver 8.0.4,PushVersion=3.1.2"),
            "ProductType=acc\nFWVersion=Ver 8.0.4\npushver=3.1.2");
  EXPECT_EQ(registry_info_text("~MaxUserFingerCount=30,LockCount=4"), "~MaxFingerCount=30\nLockFunOn=4");
  // Values are renamed too, and a comma inside a value splits it.
  EXPECT_EQ(registry_info_text("~DeviceName=FirmVer A,B"), "~DeviceName=FWVersion A\nB");
  EXPECT_EQ(registry_info_text(""), "");
}

TEST(RegistryCodeLine, IsTwentyFourCharacters) {
  // The expected token text is ten characters. With the 13-character RegistryCode= prefix and the
  // newline, that makes 24.
  EXPECT_EQ(registry_code_line(kRegistryToken), "RegistryCode=Tq4mWz7Kpa\n");
  EXPECT_EQ(registry_code_line(kRegistryToken).size(), 24u);
}

TEST(OptionBlocks, PushAndParameterForms) {
  // Both blocks share the same fixed session and server lines, but they order their fields
  // differently. The push block takes its PushVersion from the caller and puts TimeoutSec after
  // TransInterval. The parameter block writes a fixed PushVersion after TimeoutSec.
  EXPECT_EQ(push_option_block("2.4.1", "30", "10", "1"),
            "SessionID=730518246F\nServerVersion=3.1.2\nServerName=ORVA\nPushVersion=2.4.1\n"
            "ErrorDelay=30\nRequestDelay=10\nTransTimes=00:00\t14:00\nTransInterval=1\n"
            "TimeoutSec=10\nTransTables=User\tTransaction\nRealtime=1\n");
  EXPECT_EQ(parameter_option_block("60", "10", "2", "1"),
            "SessionID=730518246F\nServerVersion=3.1.2\nServerName=ORVA\nTimeoutSec=10\n"
            "PushVersion=3.1.2\nErrorDelay=60\nRequestDelay=10\nTransTimes=00:00\t14:00\n"
            "TransInterval=2\nTransTables=User\tTransaction\nRealtime=1\n");
}
