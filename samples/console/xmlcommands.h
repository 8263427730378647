/*
 * The XML commands the sample clients send to the decoder. Each is one fixed text; the code
 * request alone carries a field, the code name, which goes in as stored, without escaping.
 * The set-up commands for a decoder input exist once per input 1 to 3, differing only in "inpN".
 */
#ifndef QUILLON_SAMPLES_XMLCOMMANDS_H
#define QUILLON_SAMPLES_XMLCOMMANDS_H

#define XML_COMMAND_HEAD "<Message version=\"1.0\">\n<Command>\n"
#define XML_COMMAND_TAIL "</Command>\n</Message>\n"

/* C1: attach card 1. */
#define XML_ATTACH_CARD XML_COMMAND_HEAD "<Connect>\n<Card number=\"1\"/>\n</Connect>\n" XML_COMMAND_TAIL

/* C2: information indicators off. */
#define XML_INDICATORS_OFF                                                                                   \
    XML_COMMAND_HEAD                                                                                         \
        "<Set><Configuration information-indicators-interval-per-minute=\"0\"/></Set>" XML_COMMAND_TAIL

/* C3: all text data, information indicators off. */
#define XML_ALL_TEXT_INDICATORS_OFF                                                                          \
    XML_COMMAND_HEAD "<Set><Configuration text-data-format=\"all\" "                                         \
                     "information-indicators-interval-per-minute=\"0\"/></Set>" XML_COMMAND_TAIL

/* C4: FFT messages per second; n is a string literal ("0", "1" or "20"). */
#define XML_FFT_INTERVAL(n)                                                                                  \
    XML_COMMAND_HEAD "<Set><Configuration fft-interval-per-second=\"" n "\"/></Set>" XML_COMMAND_TAIL

/* C5: FFT analysis on input n, a string literal "1", "2" or "3" (likewise C6 and C7). */
#define XML_FFT_ANALYSIS(n)                                                                                  \
    XML_COMMAND_HEAD "<Set><ParameterList><Parameter name=\"code\" value=\"hf-analysis-fft\"/>"              \
                     "<Parameter name=\"modulation\" value=\"fft\"/><Parameter name=\"input\" value=\"inp" n \
                     "\"/><Parameter name=\"offset\" value=\"0\"/></ParameterList></Set>" XML_COMMAND_TAIL

/* C6: the fec-a code on input n. */
#define XML_FECA(n)                                                                                          \
    XML_COMMAND_HEAD "<Set><ParameterList><Parameter name=\"code\" value=\"fec-a\"/>"                        \
                     "<Parameter name=\"alphabet\" value=\"ita2-latin\"/><Parameter name=\"auto-mode\" "     \
                     "value=\"on\"/><Parameter name=\"input\" value=\"inp" n "\"/><Parameter "               \
                     "name=\"offset\" value=\"0\"/></ParameterList></Set>" XML_COMMAND_TAIL

/* C7: bit-stream analysis on input n. */
#define XML_BITSTREAM(n)                                                                                     \
    XML_COMMAND_HEAD                                                                                         \
        "<Set><ParameterList><Parameter name=\"code\" value=\"hf-analysis-bit-stream\"/>"                    \
        "<Parameter name=\"modulation\" value=\"ms\"/><Parameter name=\"bandwidth\" "                        \
        "value=\"2800\"/><Parameter name=\"auto-mode\" value=\"on\"/><Parameter name=\"input\" "             \
        "value=\"inp" n                                                                                      \
        "\"/><Parameter name=\"offset\" value=\"0\"/></ParameterList></Set>" XML_COMMAND_TAIL

/* C8: the code list. */
#define XML_CODE_LIST_REQUEST                                                                                \
    XML_COMMAND_HEAD "<Get item=\"metadata\" information=\"code-list\"/>" XML_COMMAND_TAIL

/* C9: the metadata of one code, whose name goes between the two halves. */
#define XML_CODE_REQUEST_HEAD                                                                                \
    XML_COMMAND_HEAD "<Get item=\"metadata\" information=\"code\" additional-information=\""
#define XML_CODE_REQUEST_TAIL "\"/>" XML_COMMAND_TAIL
#define XML_CODE_REQUEST_FORMAT XML_CODE_REQUEST_HEAD "%s" XML_CODE_REQUEST_TAIL

/* The byte counts the decoder expects, without the terminating zero. */
#define XML_SIZE(text) (sizeof(text) - 1)
#ifdef __cplusplus
#define XML_STATIC_ASSERT(cond, what) static_assert(cond, what)
#else
#define XML_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif
XML_STATIC_ASSERT(XML_SIZE(XML_ATTACH_CARD) == 96, "C1");
XML_STATIC_ASSERT(XML_SIZE(XML_INDICATORS_OFF) == 130, "C2");
XML_STATIC_ASSERT(XML_SIZE(XML_ALL_TEXT_INDICATORS_OFF) == 153, "C3");
XML_STATIC_ASSERT(XML_SIZE(XML_FFT_INTERVAL("0")) == 111, "C4 0");
XML_STATIC_ASSERT(XML_SIZE(XML_FFT_INTERVAL("20")) == 112, "C4 20");
XML_STATIC_ASSERT(XML_SIZE(XML_FFT_ANALYSIS("1")) == 262, "C5");
XML_STATIC_ASSERT(XML_SIZE(XML_FECA("1")) == 297, "C6");
XML_STATIC_ASSERT(XML_SIZE(XML_BITSTREAM("1")) == 350, "C7");
XML_STATIC_ASSERT(XML_SIZE(XML_CODE_LIST_REQUEST) == 102, "C8");
XML_STATIC_ASSERT(XML_SIZE(XML_CODE_REQUEST_HEAD XML_CODE_REQUEST_TAIL) == 123, "C9 without its name");

#endif /* QUILLON_SAMPLES_XMLCOMMANDS_H */
