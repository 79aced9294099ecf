// code2json / json2code: values in code form to and from the typed JSON form
// (or the XML-RPC form).
#include "Command.h"

#include "rd/rdInfo.h"
#include "rd/rdTypedJson.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

// Shared by both commands. file is the one positional argument, and empty or "-" means standard
// input.
struct Options {
    bool all = false;
    bool xmlrpc = false;
    std::string file;
};

// Any argument starting with '-', except a lone "-", is an unknown option. A second positional
// argument is also refused. Returning false makes the command exit with status 2.
bool parseOptions(const std::vector<std::string> &args, Options &o)
{
    for (const auto &a : args) {
        if (a == "--all")
            o.all = true;
        else if (a == "--xmlrpc")
            o.xmlrpc = true;
        else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "suvento-inspect: unknown option '%s'\n", a.c_str());
            return false;
        } else if (o.file.empty())
            o.file = a;
        else {
            std::fprintf(stderr, "suvento-inspect: only one FILE may be given\n");
            return false;
        }
    }
    return true;
}

// Reads all input as raw bytes, from stdin until end of file when no file or "-" is given. Only a
// file that cannot be opened fails.
bool readInput(const std::string &file, QByteArray &data)
{
    std::string bytes;
    if (file.empty() || file == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "suvento-inspect: cannot open '%s'\n", file.c_str());
            return false;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    data = QByteArray(bytes.data(), qsizetype(bytes.size()));
    return true;
}

void writeOut(const QByteArray &b)
{
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
}

// Flushes stdout first, so lines already printed come out before the message when both streams
// share a terminal. Returns 1, kept apart from the 2 used for option and input errors.
int fail(const ERdError &e)
{
    std::fflush(stdout);
    QByteArray m = e.Message().toUtf8();
    std::fwrite(m.constData(), 1, size_t(m.size()), stderr);
    std::fputc('\n', stderr);
    return 1;
}

// A null object, which is how an empty value arrives, prints as XML-RPC nil.
QByteArray xmlOf(const TRdValueObject *o)
{
    return o ? o->toXMLrpc() : QByteArray("<value><nil/></value>");
}

int code2json(const std::vector<std::string> &args)
{
    Options o;
    QByteArray data;
    if (!parseOptions(args, o) || !readInput(o.file, data))
        return 2;
    try {
        if (!o.all) {
            auto v = TRdValue::FromCode(data);
            writeOut((o.xmlrpc ? xmlOf(v->GetObject()) : rdjson::toTypedJson(v->GetObject())) + '\n');
            return 0;
        }
        qsizetype at = 0;
        // The loop relies on FromCode moving at past each element. A malformed element throws, and
        // the lines printed before it remain on stdout.
        while (at < data.size()) {
            auto v = TRdValue::FromCode(data, at);
            writeOut((o.xmlrpc ? xmlOf(v->GetObject()) : rdjson::toTypedJson(v->GetObject())) + '\n');
        }
        return 0;
    } catch (const ERdError &e) {
        return fail(e);
    }
}

int json2code(const std::vector<std::string> &args)
{
    Options o;
    QByteArray data;
    if (!parseOptions(args, o) || !readInput(o.file, data))
        return 2;
    try {
        TRdCodeBuffer out;
        qsizetype at = 0;
        // The do-while converts at least one value, even from empty input. With --all it keeps
        // going until at reaches the end of the data.
        do {
            // A null result stands for JSON null. It becomes XML-RPC nil, or the empty code
            // element "X=;".
            TRdObjectPtr v = rdjson::fromTypedJson(data, at);
            if (o.xmlrpc)
                out.append(xmlOf(v.get()));
            else if (v)
                v->to_Code(out);
            else
                out.append("X=;");
        } while (o.all && at < data.size());
        // Without --all, any bytes left unread after the single JSON value are reported as an
        // error.
        if (at != data.size())
            throw ERdInfo(QStringLiteral("String contains more data than expected."));
        // Output is assembled and written only after every value has converted, so an error leaves
        // stdout empty.
        writeOut(out.assemble());
        return 0;
    } catch (const ERdError &e) {
        return fail(e);
    }
}

// Appended to both help texts below.
const char *Typed =
    "Typed JSON form, one object per value whose single key is the code tag:\n"
    "  null                      no value (X=;)\n"
    "  {\"B\":true}                Boolean\n"
    "  {\"I\":5} {\"K\":5} {\"L\":5} {\"O\":5}   Integer, Cardinal, LargeInt, OID\n"
    "  {\"F\":\"1.5\"} {\"C\":\"1.5\"} {\"D\":\"2024-1-5 13:4:9.25\"}   value text of the element\n"
    "  {\"T\":\"..\"} {\"W\":\"..\"} {\"V\":\"..\"} {\"E\":\"..\"}   Unicode texts\n"
    "  {\"S\":\"..\"}                8-bit string, one character U+0000-U+00FF per byte\n"
    "  {\"BA\":\"hex\"} {\"BS\":\"hex\"}   byte array, byte stream\n"
    "  {\"AR\":[v,...]}  {\"RE\":[[\"name\",v],...]}  {\"FC\":[\"name\",[[\"param\",v],...]]}\n"
    "  {\"DS\":{\"fields\":[[\"name\",\"code\",size,required],...],\"rows\":[[v,...]|null,...]}}\n";

// Runs at static initialisation; the registrar appends the command to inspectCommands().
const InspectRegistrar regCode2Json({
    "code2json",
    "print a value in code form as typed JSON (or XML-RPC)",
    std::string("usage: suvento-inspect code2json [--all] [--xmlrpc] [FILE]\n\n"
                "Reads one code element from FILE (or standard input) and prints its typed\n"
                "JSON form on one line. --all reads elements back to back, one line each.\n"
                "--xmlrpc prints the XML-RPC form instead. A malformed element prints the\n"
                "reader's message and exits with 1.\n\n") + Typed,
    code2json,
});

const InspectRegistrar regJson2Code({
    "json2code",
    "write typed JSON as a value in code form (or XML-RPC)",
    std::string("usage: suvento-inspect json2code [--all] [--xmlrpc] [FILE]\n\n"
                "Reads one typed JSON value from FILE (or standard input) and writes its code\n"
                "element, with no newline. --all reads JSON values one after another and\n"
                "writes their elements back to back. --xmlrpc writes the XML-RPC form instead.\n"
                "Errors print the message and exit with 1.\n\n") + Typed,
    json2code,
});

}  // namespace
