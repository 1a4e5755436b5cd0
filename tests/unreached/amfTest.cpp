/*
 * Exercises the AMF value list by decoding hand-written bytes, reading the values through their
 * getters and serializing them again. The helpers turn spaced hex into bytes and give back either
 * the re-encoded bytes or the error text, so a table row can be one input and one result. Encoding
 * 0 selects the AMF0 markers and 3 the AMF3 ones. Error texts are compared in full, including the
 * caller's context at the front, so rewording a message in the codec breaks these tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "runtime/logCapture.h"
#include "unreached/amf/amf.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Blanks may stand between byte pairs but not inside one, because they are skipped only before a
// pair is read. A single digit left over at the end is dropped.
bytes hex(const std::string &text) {
    bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        // The skip moves the loop's own index, so the next step of two stays on pairs. In "02
        // 0003" the index goes 0, 2, over the blank to 3, then 5, giving 02, 00 and 03.
        while (text[i] == ' ')
            ++i;
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// An empty result means the decode succeeded. Only runtime_error is turned into text; an exception
// of another kind leaves the helper and fails the test.
std::string decodeError(const bytes &in, int encoding = 0) {
    AMFEncoding list(encoding);
    try {
        list.decode(in.data(), in.size(), "ctx");
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

bytes roundTrip(const bytes &in, int encoding = 0) {
    AMFEncoding list(encoding);
    list.decode(in.data(), in.size(), "ctx");
    bytes out;
    list.serialize(out, "ctx");
    return out;
}

} // namespace

// Byte sequences as the AMF0 format lays them out: markers, big-endian lengths and doubles, the 00 00 09 end.
TEST(AMF, Amf0ValuesRoundTripToTheSameBytes) {
    // Only input already in the form that serialize writes can come back unchanged, so names are
    // sorted and the ECMA array count is zero here. A new row must keep to that form.
    const char *cases[] = {
        "00 3FF0000000000000", // number 1
        "00 C00C000000000000", // number -3.5
        "01 01",
        "01 00",                                                // booleans
        "02 0003 616263",                                       // "abc"
        "02 0000",                                              // empty string
        "05",                                                   // null
        "03 0001 61 00 3FF0000000000000 000009",                // {a: 1}
        "03 0001 41 05 0001 61 03 0001 62 01 01 000009 000009", // {A: null, a: {b: true}}, names in byte order
        "08 00000000 0001 6B 02 0001 76 000009",                // ECMA array {k: "v"}
        "02 0007 636F6E6E656374 00 3FF0000000000000 03 0003 617070 02 0004 6C697665 000009", // a connect call
    };
    for (const char *c : cases)
        EXPECT_EQ(roundTrip(hex(c)), hex(c)) << c;
}

TEST(AMF, DecodedValuesAnswerTheirGetters) {
    const bytes in = hex("02 0003 616263 00 3FF8000000000000 01 01 03 0001 61 00 3FF0000000000000 000009");
    AMFEncoding list;
    list.decode(in.data(), in.size(), "ctx");
    ASSERT_EQ(list.m_values.size(), 4u);
    EXPECT_EQ(list.getValue(0).getString(), "abc");
    EXPECT_EQ(list.getValue(1).getNumber(), 1.5);
    EXPECT_TRUE(list.getValue(2).getBool());
    // The pointer refers to a value held inside the list, so it must not be used after the list is
    // decoded into again. A name that is not there gives null, hence the ASSERT before the
    // dereference.
    const AMFVal *a = list.getValue(3).getObject().getProperty("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getNumber(), 1.0);
    EXPECT_EQ(list.getValue(3).getObject().getProperty("b"), nullptr);

    struct getterCase {
        void (*call)(const AMFVal &);
        const char *want;
    };
    // The getters are all called on value 0, the string, and each must refuse it. The first three
    // messages report its AMF0 marker 2, whereas getInteger reports 0.
    const getterCase getters[] = {
        {[](const AMFVal &v) { v.getNumber(); }, "AMFVal type error. Wanted number but type is 2"},
        {[](const AMFVal &v) { v.getBool(); }, "AMFVal type error. Wanted boolean but type is 2"},
        {[](const AMFVal &v) { v.getObject(); }, "AMFVal type error. Wanted object but type is 2"},
        {[](const AMFVal &v) { v.getInteger(); }, "AMFVal type error. Wanted integer but type is 0"},
    };
    for (const getterCase &g : getters) {
        try {
            g.call(list.getValue(0));
            // Reached only when the getter did not throw. The failure is recorded and the loop
            // goes on, so one run shows every getter that let the wrong type through.
            ADD_FAILURE() << g.want;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), g.want);
        }
    }
    EXPECT_THROW(list.getValue(4), std::runtime_error);
    try {
        list.getValue(4);
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "AMFEncoding::getValue(4) out of range");
    }
}

TEST(AMF, EcmaArrayCountIsIgnoredAndWrittenAsZero) {
    // The count field claims 7 entries but two follow. The 00 00 09 end decides where the array
    // stops, and the count is neither checked nor kept for writing.
    const bytes in = hex("08 00000007 0001 61 01 01 0001 62 05 000009");
    AMFEncoding list;
    list.decode(in.data(), in.size(), "ctx");
    EXPECT_EQ(list.getValue(0).m_ecmaArray.size(), 2u);
    EXPECT_EQ(roundTrip(in), hex("08 00000000 0001 61 01 01 0001 62 05 000009"));
}

TEST(AMF, Amf3ReadsOnlyTheDouble) {
    // The same byte 05 that stands for null in AMF0 marks a double in AMF3, so the encoding
    // argument changes how this input is read.
    EXPECT_EQ(roundTrip(hex("05 4000000000000000"), 3), hex("05 4000000000000000"));
    AMFEncoding list(3);
    const bytes d = hex("05 4000000000000000");
    list.decode(d.data(), d.size(), "ctx");
    EXPECT_EQ(list.getValue(0).getNumber(), 2.0);
    struct refusal {
        const char *in;
        const char *want;
    };
    // Markers are written here in hex but reported in decimal: 0A comes back as 10. The last row
    // has the accepted marker with two of its eight data bytes.
    const refusal cases[] = {
        {"00", "ctx Unsupported AMF3 marker 0"},
        {"04 01", "ctx Unsupported AMF3 marker 4"},
        {"06 07 616263", "ctx Unsupported AMF3 marker 6"},
        {"0A 0B 01", "ctx Unsupported AMF3 marker 10"},
        {"0C", "ctx Unsupported AMF3 marker 12"},
        {"0D", "ctx Unknown AMF3 marker 13"},
        {"05 3FF0", "ctx Insufficient data for AMF3 double marker."},
    };
    for (const refusal &r : cases)
        EXPECT_EQ(decodeError(hex(r.in), 3), r.want) << r.in;
}

TEST(AMF, BadInputIsRefusedWithTheContextAndLeavesTheListUnchanged) {
    struct refusal {
        const char *in;
        const char *want;
    };
    // The object rows separate failures that lie close together. After the 03, three bytes such as
    // 00 05 61 are too few to begin a property and give the object marker message. With four, 00
    // 05 61 61, the key length 5 is read and the key itself is found short. In 00 02 61 62 the key
    // is complete and the value after it is what is missing.
    const refusal cases[] = {
        {"02 0005 616263", "ctx Insufficient data for AMF0 string marker."},
        {"02 00", "ctx Insufficient data for AMF0 string marker."},
        {"00 3FF000", "ctx Insufficient data for AMF0 number marker."},
        {"01", "ctx Insufficient data for AMF0 boolean marker."},
        {"03 0000 05", "ctx AMF0 object has null string keyed property"},
        {"03 0001", "ctx Insufficient data for AMF0 object marker."},
        {"03 000561", "ctx Insufficient data for AMF0 object marker."},
        {"03 0005 6161", "ctx Insufficient data for AMF0 object property key."},
        {"03 0002 6162", "ctx AMF bitstream is empty"},
        {"03 0001 61", "ctx Insufficient data for AMF0 object marker."},
        {"03 0001 61 05", "ctx Insufficient data for AMF0 object marker."},
        {"08 000000", "ctx Insufficient data for AMF0 ECMA array type."},
        {"08 00000000 0000 01", "ctx AMF0 ECMA array type has null string keyed property"},
        {"08 00000000 0009 6161", "ctx Insufficient data for AMF0 ECMA array type property key."},
        {"04", "ctx Unsupported AMF0 marker 4"},
        {"07 0000", "ctx Unsupported AMF0 marker 7"},
        {"11", "ctx Unsupported AMF0 marker 17"},
        {"12", "ctx Unknown AMF0 marker 18"},
    };
    for (const refusal &r : cases)
        EXPECT_EQ(decodeError(hex(r.in)), r.want) << r.in;

    AMFEncoding list;
    const bytes good = hex("05");
    list.decode(good.data(), good.size(), "ctx");
    // A valid null comes before the string that claims nine bytes and has none, so the failure
    // happens after one value has already been read.
    const bytes bad = hex("05 02 0009");
    EXPECT_THROW(list.decode(bad.data(), bad.size(), "ctx"), std::runtime_error);
    EXPECT_EQ(list.m_values.size(), 1u);
    // Zero bytes are valid input, even with a null pointer. The decode succeeds and replaces the
    // old contents with an empty list.
    list.decode(nullptr, 0, "ctx");
    EXPECT_TRUE(list.m_values.empty());
}

TEST(AMF, NestingStopsAtTheLimit) {
    // Builds objects inside one another, each with the single property "x", around a null. Depth 2
    // gives two openers of four bytes, the 05 and two ends of three bytes, 15 bytes in all.
    auto nested = [](int depth) {
        bytes out;
        for (int i = 0; i < depth; ++i) {
            out.push_back(0x03);
            out.insert(out.end(), {0x00, 0x01, 'x'});
        }
        out.push_back(0x05);
        for (int i = 0; i < depth; ++i)
            out.insert(out.end(), {0x00, 0x00, 0x09});
        return out;
    };
    EXPECT_EQ(decodeError(nested(AMFVal::maxNestingDepth)), "");
    EXPECT_EQ(decodeError(nested(AMFVal::maxNestingDepth + 1)), "ctx AMF0 values nested too deeply");
    // A hostile stream of openers far past the limit fails the same way, without recursing into it.
    bytes hostile;
    // Each level takes eight bytes, 1.6 million in total, and none is closed. The depth error must
    // therefore come before the decoder runs out of data, or the text would differ.
    for (int i = 0; i < 200000; ++i)
        hostile.insert(hostile.end(), {0x08, 0, 0, 0, 0, 0x00, 0x01, 'y'});
    EXPECT_EQ(decodeError(hostile), "ctx AMF0 values nested too deeply");
}

TEST(AMF, RepeatedPropertyKeepsTheLastValue) {
    // The name "a" comes first with the string "x" and then with the number 1. Decoding overwrites
    // the earlier value, unlike addProperty, which refuses a name already present.
    const bytes in = hex("03 0001 61 02 0001 78 0001 61 00 3FF0000000000000 000009");
    AMFEncoding list;
    list.decode(in.data(), in.size(), "ctx");
    const AMFObject &o = list.getValue(0).getObject();
    EXPECT_EQ(o.size(), 1u);
    EXPECT_EQ(o.getProperty("a")->getNumber(), 1.0);
}

TEST(AMF, EncodingRefusals) {
    struct refusal {
        int amf0, amf3, encoding;
        const char *want;
        bytes written;
    };
    // The marker byte is already in the output when serialize throws, so a caller must not use the
    // buffer after a failure. The last row has AMF0 type 0, which could be written as a number;
    // its refusal with type 6 shows that encoding 3 goes by m_amf3Type.
    const refusal cases[] = {
        {6, 0, 0, "ctxserialize unsupported type 6", {6}},
        {4, 0, 0, "ctxserialize unsupported type 4", {4}},
        {0, 6, 3, "ctxserialize unsupported type 6", {6}},
    };
    for (const refusal &r : cases) {
        AMFEncoding list(r.encoding);
        list.m_values.emplace_back();
        list.m_values.back().m_amf0Type = r.amf0;
        list.m_values.back().m_amf3Type = r.amf3;
        bytes out;
        try {
            list.serialize(out, "ctx");
            ADD_FAILURE() << r.want;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), r.want);
        }
        EXPECT_EQ(out, r.written);
    }

    // A text too long for the 16-bit length is refused, never written with a cut length.
    AMFVal longString;
    longString.m_amf0Type = 2;
    longString.m_string.assign(65536, 'z');
    bytes out;
    EXPECT_THROW(longString.serialize(out, 0, "ctx"), std::runtime_error);
    EXPECT_EQ(out, bytes{2});
    longString.m_string.resize(65535);
    // serialize appends, and the refused attempt left its marker behind. Without the clear, the
    // size and both length bytes checked below would be off by one place.
    out.clear();
    longString.serialize(out, 0, "ctx");
    EXPECT_EQ(out.size(), 3u + 65535u);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
}

TEST(AMF, PropertiesAddedByHand) {
    AMFObject o;
    o.addProperty("b", new AMFVal);
    // A refused value stays the caller's.
    std::unique_ptr<AMFVal> refused(new AMFVal);
    try {
        o.addProperty("b", refused.get());
        // An accepted value belongs to the object, so the unique_ptr has to let go of it here to
        // avoid a second delete. When addProperty throws, this line is skipped and the unique_ptr
        // frees the value.
        refused.release();
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "addProperty property b already exists");
    }
    try {
        o.addProperty("c", nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "addProperty value is null.");
    }
    AMFObject copy(o);
    // Copying an object clones its values. Shared pointers would leave both objects owning the
    // same AMFVal.
    EXPECT_NE(copy.getProperty("b"), o.getProperty("b"));
    EXPECT_NE(copy.getProperty("b"), nullptr);

    uint8_t buffer[9];
    // The second argument is the end of the buffer. Seven bytes cannot hold a double, so the
    // result is null; with nine, the result points just past the eight bytes written.
    EXPECT_EQ(AMFEncoding::writeDouble(buffer, buffer + 7, 1.0), nullptr);
    EXPECT_EQ(AMFEncoding::writeDouble(buffer, buffer + 9, 1.0), buffer + 8);
    EXPECT_EQ(bytes(buffer, buffer + 8), hex("3FF0000000000000"));
}

TEST(AMF, TextDump) {
    const bytes in = hex("00 3FF8000000000000 01 01");
    AMFEncoding list;
    list.decode(in.data(), in.size(), "ctx");
    EXPECT_EQ(list.toString(), "INVOKE(\n\t1.5\n\ttrue\n)");

    // "B" is read after "a" but printed before it, since names are ordered by byte value and 0x42
    // is less than 0x61. The final 05 is a null and prints as an empty line.
    const bytes nested = hex("03 0001 61 03 0001 62 02 0001 78 000009 0001 42 00 4059000000000000 000009 05");
    list.decode(nested.data(), nested.size(), "ctx");
    EXPECT_EQ(list.toString(), "INVOKE(\n\t{\n\t\tB: \t\t100\n\t\ta: \t\t{\n\t\t\tb: \t\t\tx\n\t\t}\n\t}\n\n)");
}

TEST(AMF, UndefinedIsReadWithADebugWarningOnlyWhenAsked) {
    const bytes in = hex("06 05");
    for (const char *debug : {"0", "1"}) {
        gConfig.setOptionByName("rtmpclientdebug", debug);
        std::vector<std::string> lines;
        {
            logCapture log;
            AMFEncoding list;
            list.decode(in.data(), in.size(), "ctx ");
            EXPECT_EQ(list.m_values.size(), 2u);
            EXPECT_EQ(list.getValue(0).m_amf0Type, 6);
            EXPECT_EQ(list.toString(), "INVOKE(\n\n\n)");
            lines = log.lines();
        }
        // The list decodes two values and is then dumped, yet exactly one line is expected: the
        // null gives no warning, and neither does the dump.
        if (std::string(debug) == "1")
            EXPECT_EQ(lines, std::vector<std::string>{"DEBUG ctx Warning -  Undefined AMF0 marker 6"});
        else
            EXPECT_TRUE(lines.empty());
    }
    // gConfig is shared by the whole test program, so the option is put back to "0" for tests that
    // run later.
    gConfig.setOptionByName("rtmpclientdebug", "0");
}
