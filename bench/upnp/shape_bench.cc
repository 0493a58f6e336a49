/*
 * shape_bench.cc - what a request body can cost the UPnP stack's XML
 * parser within the bounds the renderer's front sets for its kind: for a
 * small action (GetTransportInfo, 8 KiB and 64 nodes) and for an action
 * that takes metadata (SetAVTransportURI, 256 KiB and 256 nodes), the
 * processor time of one parse of each of the worst shapes built here,
 * against that of the action's ordinary body (GetTransportInfo as a
 * control point sends it; SetAVTransportURI with 16 KiB of DIDL-Lite,
 * escaped).
 *
 * Each shape is checked first: the front's count of its nodes and its
 * size are within the kind's bounds (a shape that is not is reported and
 * not timed). Two shapes past the bounds (which the front answers itself)
 * are timed too, for comparison. Reported per shape: "cpu_ms" (per parse, the thread's own
 * processor time) and "x_ordinary" (over the ordinary body's). The front's
 * header states the largest multiple.
 *
 *   build/bench/upnp/bench_upnp_shapes
 */
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ixml.h>

#include "render_internal.h"

namespace {

const std::string k_avt = "urn:schemas-upnp-org:service:AVTransport:1";

std::string envelope(const std::string &action, const std::string &inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + k_avt + "\">" + inner + "</u:" + action + "></s:Body></s:Envelope>\r\n";
}

std::string escaped(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

std::string repeat(const std::string &piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++)
        out += piece;
    return out;
}

struct Kind {
    const char *action;
    size_t bytes, nodes;
    std::string ordinary;
    /* The arguments before the one a shape fills. */
    std::string lead;
    /* The shape inside the filled argument. */
    std::string open, close;
};

/* A DIDL-Lite item as control points send it, its description grown to
 * about `size` bytes, escaped. */
std::string didl(size_t size)
{
    std::string item =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>A title</dc:title><upnp:artist>An artist"
        "</upnp:artist><upnp:album>An album</upnp:album><upnp:albumArtURI>http://198.51.100.1:8000/art.jpg"
        "</upnp:albumArtURI><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:04:00.000\">http://198.51.100.1:8000/t.flac"
        "</res><dc:description>";
    const std::string tail = "</dc:description></item></DIDL-Lite>";
    item += std::string(size > item.size() + tail.size() ? size - item.size() - tail.size() : 0, 'd');
    return escaped(item + tail);
}

Kind small_kind()
{
    return {"GetTransportInfo", k_front_small_body, 64,
            envelope("GetTransportInfo", "<InstanceID>0</InstanceID>"), "<InstanceID>", "", "</InstanceID>"};
}

Kind meta_kind()
{
    const std::string lead = "<InstanceID>0</InstanceID><CurrentURI>http://198.51.100.1:8000/t.flac</CurrentURI>";
    return {"SetAVTransportURI", RENDER_MAX_CONTENT, 256,
            envelope("SetAVTransportURI", lead + "<CurrentURIMetaData>" + didl(16 * 1024) + "</CurrentURIMetaData>"),
            lead + "<CurrentURIMetaData>", "", "</CurrentURIMetaData>"};
}

/* The front's count of a body's nodes. */
long nodes_of(const std::string &body, size_t most)
{
    return render_front_nodes(body.data(), body.size(), most);
}

/* The largest body of the shape (`piece` repeated inside the filled
 * argument, after `first` and before `last`) within both bounds. */
std::string fill(const Kind &k, const std::string &first, const std::string &piece, const std::string &last)
{
    auto body = [&](size_t times) {
        return envelope(k.action, k.lead + first + repeat(piece, times) + last + k.close);
    };
    size_t lo = 0, hi = k.bytes;
    while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        const std::string b = body(mid);
        const long n = nodes_of(b, k.nodes);
        if (b.size() <= k.bytes && n >= 0 && static_cast<size_t>(n) <= k.nodes)
            lo = mid;
        else
            hi = mid - 1;
    }
    return body(lo);
}

/* Nested elements, each with a namespace of its own, `depth` deep. */
std::string nested(size_t depth, bool namespaces)
{
    std::string open, close;
    for (size_t i = 0; i < depth; i++) {
        const std::string name = namespaces ? "n" + std::to_string(i) + ":e" : "e";
        open += "<" + name + (namespaces ? " xmlns:n" + std::to_string(i) + "=\"urn:x:" + std::to_string(i) + "\"" : "") +
                ">";
        close = "</" + name + ">" + close;
    }
    return open + "x" + close;
}

struct Shape {
    std::string name;
    std::function<std::string(const Kind &)> build;
};

std::vector<Shape> shapes()
{
    return {
        {"empty elements", [](const Kind &k) { return fill(k, "", "<a/>", ""); }},
        {"CDATA and text", [](const Kind &k) { return fill(k, "", "<![CDATA[x]]>y", ""); }},
        {"large CDATA sections",
         [](const Kind &k) {
             const size_t each = k.bytes / (k.nodes / 2);
             return fill(k, "", "<![CDATA[" + std::string(each, 'x') + "]]>y", "");
         }},
        {"text and comments", [](const Kind &k) { return fill(k, "", "y<!---->", ""); }},
        {"processing instructions", [](const Kind &k) { return fill(k, "", "<?p x?>", ""); }},
        {"one text of character references", [](const Kind &k) { return fill(k, "", "&#x10FFFF;", ""); }},
        {"one text of entity references", [](const Kind &k) { return fill(k, "", "&amp;", ""); }},
        {"one text of plain bytes", [](const Kind &k) { return fill(k, "", "xxxxxxxx", ""); }},
        {"white space", [](const Kind &k) { return fill(k, "", "        ", ""); }},
        {"one long attribute", [](const Kind &k) { return fill(k, "<a b=\"", "xxxxxxxx", "\"/>"); }},
        {"one long element name", [](const Kind &k) { return fill(k, "<a", "aaaaaaaa", "/>"); }},
        {"attributes of one element",
         [](const Kind &k) {
             std::string attrs;
             for (size_t i = 0; i + 16 < k.nodes; i++)
                 attrs += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
             return fill(k, "<a" + attrs, "", "/>");
         }},
        {"namespace declarations",
         [](const Kind &k) {
             std::string attrs;
             for (size_t i = 0; i + 16 < k.nodes; i++)
                 attrs += " xmlns:n" + std::to_string(i) + "=\"urn:x:" + std::to_string(i) + "\"";
             return fill(k, "<a" + attrs, "", "/>");
         }},
        {"nesting", [](const Kind &k) { return fill(k, nested((k.nodes - 16) / 2, false), "", ""); }},
        {"nested namespaces", [](const Kind &k) { return fill(k, nested((k.nodes - 16) / 3, true), "", ""); }},
        {"one big comment", [](const Kind &k) { return fill(k, "<!--", "xxxxxxxx", "-->"); }},
        {"attributes with long values",
         [](const Kind &k) {
             const size_t count = k.nodes - 16;
             std::string attrs;
             for (size_t i = 0; i < count; i++)
                 attrs += " a" + std::to_string(i) + "=\"" + std::string(k.bytes / count - 16, 'v') + "\"";
             return fill(k, "<a" + attrs, "", "/>");
         }},
        {"nesting with long names",
         [](const Kind &k) {
             const size_t depth = (k.nodes - 16) / 2;
             const std::string name(k.bytes / depth / 2 - 24, 'e');
             std::string open, close;
             for (size_t i = 0; i < depth; i++) {
                 open += "<" + name + ">";
                 close = "</" + name + ">" + close;
             }
             return fill(k, open + "x" + close, "", "");
         }},
    };
}

/* Bodies past the bounds, which the front answers without the stack:
 * what the stack's parse of them would cost, for comparison. */
std::vector<Shape> refused_shapes()
{
    auto whole = [](const std::string &piece) {
        return [piece](const Kind &k) {
            const std::string empty = envelope(k.action, k.lead + k.close);
            return envelope(k.action, k.lead + repeat(piece, (k.bytes - empty.size()) / piece.size()) + k.close);
        };
    };
    return {
        {"CDATA and text over the whole body (refused)", whole("<![CDATA[x]]>y")},
        {"empty elements over the whole body (refused)", whole("<a/>")},
    };
}

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

/* The processor time of one parse, the least of a few rounds. */
double parse_ms(const std::string &body)
{
    double best = 1e300;
    for (int round = 0; round < 5; round++) {
        int n = 0;
        const double t0 = thread_cpu_ms();
        double spent = 0;
        do {
            IXML_Document *doc = nullptr;
            if (ixmlParseBufferEx(body.c_str(), &doc) == IXML_SUCCESS)
                ixmlDocument_free(doc);
            n++;
            spent = thread_cpu_ms() - t0;
        } while (spent < 20);
        best = std::min(best, spent / n);
    }
    return best;
}

void BM_Shape(benchmark::State &state, const Kind &k, const Shape &shape, double ordinary, bool within)
{
    const std::string body = shape.build(k);
    const long n = nodes_of(body, within ? k.nodes : body.size());
    if (within && (n < 0 || static_cast<size_t>(n) > k.nodes || body.size() > k.bytes)) {
        state.SkipWithError("not within the kind's bounds");
        return;
    }
    double ms = 0;
    for (auto _ : state)
        ms = parse_ms(body);
    state.counters["cpu_ms"] = ms;
    state.counters["x_ordinary"] = ms / ordinary;
    state.counters["bytes"] = static_cast<double>(body.size());
    state.counters["nodes"] = static_cast<double>(n);
}

void register_cases()
{
    static const std::vector<Kind> kinds = {small_kind(), meta_kind()};
    static const std::vector<Shape> all = shapes();
    static const std::vector<Shape> refused = refused_shapes();
    for (const Kind &k : kinds) {
        const double ordinary = parse_ms(k.ordinary);
        std::printf("%s: ordinary body %zu bytes, %.4f ms a parse\n", k.action, k.ordinary.size(), ordinary);
        for (const auto *set : {&all, &refused})
            for (const Shape &s : *set)
                benchmark::RegisterBenchmark((std::string(k.action) + "/" + s.name).c_str(), BM_Shape, k, s, ordinary,
                                             set == &all)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char **argv)
{
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
