/*
 * render_front_shape.cc - what the front makes of a request before the
 * stack sees it: which of the device's own kinds of request it is (its
 * description and service descriptions, the actions of its services at
 * their control URLs; everything else is one kind, "other"), what body
 * that kind can carry (bytes, and the nodes the stack's XML parser makes
 * of it), and what requests have cost the stack lately, peer by peer.
 *
 * The stack's XML parser takes time of the square of the nodes of a body
 * (60,000 empty elements: a quarter of a minute of CPU; a CDATA section
 * and a text node in turn over 256 KiB: seconds), and it parses the body
 * of every SOAP request, an action it does not know included, before
 * anything of the renderer sees it. A request whose body holds more than
 * its action can carry is therefore answered by the front itself. White
 * space alone between markup makes no node: the parser drops it.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "http_head.h"
#include "render_internal.h"

namespace {

constexpr size_t k_small_body = k_front_small_body;
/* Nodes of such a body: the envelope, its body, the action and its
 * arguments with their namespace declarations and their texts are a
 * dozen or two. */
constexpr size_t k_small_nodes = 64;
/* Those of a body that carries metadata: DIDL-Lite sent as markup rather
 * than escaped text adds an element or attribute and a text per field. At
 * this count the parser's time of the square is still under a millisecond
 * here. */
constexpr size_t k_meta_nodes = 256;
/* The path the stack serves the device description at. */
constexpr const char *k_description = "/description.xml";

/* The variable an argument relates to. */
const render_var_def *related_var(const render_service *svc, int related)
{
    for (int i = 0; i < svc->var_count; i++)
        if (svc->var_defs[i].index == related)
            return &svc->var_defs[i];
    return nullptr;
}

/* True when one of the action's input arguments is metadata (DIDL-Lite):
 * the only input the renderer takes that is longer than a line. */
bool takes_metadata(const render_service *svc, int action)
{
    for (const render_arg *a = svc->args[action]; a && a->name; a++) {
        if (a->dir != RENDER_IN)
            continue;
        const render_var_def *v = related_var(svc, a->related);
        const size_t n = v ? std::strlen(v->name) : 0;
        if (n >= 8 && std::strcmp(v->name + n - 8, "MetaData") == 0)
            return true;
    }
    return false;
}

bool served(const std::string &path)
{
    return path == k_description || web_file_lookup(path.c_str(), nullptr, nullptr);
}

} // namespace

const char *const k_front_other_kind = "other";

FrontShape render_front_shape(const std::string &head)
{
    FrontShape s{k_front_other_kind, k_small_body, k_small_nodes, false};
    const size_t line_end = head.find("\r\n");
    const size_t sp = head.find(' ');
    if (line_end == std::string::npos || sp == std::string::npos || sp > line_end)
        return s;
    size_t sp2 = head.find(' ', sp + 1);
    if (sp2 == std::string::npos || sp2 > line_end)
        sp2 = line_end;
    const std::string method = head.substr(0, sp);
    std::string path = head.substr(sp + 1, sp2 - sp - 1);
    path = path.substr(0, path.find('?'));
    std::string action;
    s.soap = http_header_find(head, "soapaction", &action) != std::string::npos;
    if ((method == "GET" || method == "HEAD") && !s.soap) {
        if (served(path))
            s.kind = method + " " + path;
        return s;
    }
    if (method != "POST" || !s.soap)
        return s;
    action.erase(std::remove_if(action.begin(), action.end(), [](char c) { return c == '"' || c == ' ' || c == '\t'; }),
                 action.end());
    const size_t hash = action.rfind('#');
    if (hash == std::string::npos)
        return s;
    const std::string name = action.substr(hash + 1);
    for (render_service *svc : {avt_service(), rcs_service(), cm_service()}) {
        if (path != svc->control_url)
            continue;
        for (int i = 0; i < svc->action_count; i++) {
            if (name != svc->actions[i].name)
                continue;
            s.kind = "POST " + path + "#" + name;
            if (takes_metadata(svc, i)) {
                s.body_max = RENDER_MAX_CONTENT;
                s.nodes_max = k_meta_nodes;
            }
            return s;
        }
    }
    return s;
}

long render_front_nodes(const char *p, size_t len, size_t most)
{
    const std::string_view body(p, len);
    size_t n = 0;
    size_t at = 0;
    auto skip_to = [&](const char *end, size_t from) {
        const size_t found = body.find(end, from);
        if (found == std::string_view::npos)
            return false;
        at = found + std::strlen(end);
        return true;
    };
    // Character data between two pieces of markup is a text node to the
    // parser, unless it is only white space (which the parser drops).
    auto text_before = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++)
            if (body[i] != ' ' && body[i] != '\t' && body[i] != '\r' && body[i] != '\n')
                return true;
        return false;
    };
    for (;;) {
        const size_t text = at;
        at = body.find('<', at);
        if (text_before(text, at == std::string_view::npos ? body.size() : at))
            n++;
        if (at == std::string_view::npos || n > most)
            break;
        const std::string_view rest = body.substr(at);
        if (rest.substr(0, 4) == "<!--") {
            if (!skip_to("-->", at + 4))
                return -1;
            n++;
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            if (!skip_to("]]>", at + 9))
                return -1;
            n++;
        } else if (rest.substr(0, 2) == "<!") {
            // A document type (and the entities it could declare): never
            // part of a request the device takes.
            return -1;
        } else if (rest.substr(0, 2) == "<?") {
            if (!skip_to("?>", at + 2))
                return -1;
            n++;
        } else if (rest.substr(0, 2) == "</") {
            if (!skip_to(">", at + 2))
                return -1;
        } else {
            // A start tag: the element and each attribute.
            n++;
            char quote = 0;
            size_t i = at + 1;
            for (; i < body.size(); i++) {
                const char c = body[i];
                if (quote) {
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    n++;
                } else if (c == '>') {
                    break;
                }
            }
            if (i == body.size())
                return -1;
            at = i + 1;
        }
        if (n > most)
            break;
    }
    return static_cast<long>(n);
}

/* ---------------- what requests cost the stack ---------------- */

namespace {

/* A record whose weight of requests has decayed below this is forgotten:
 * about four half-lives without a request of that kind. */
constexpr double k_forget = 0.05;

double average(const FrontCosts::Cost &c)
{
    return c.requests >= k_forget ? c.ms / c.requests : -1;
}

} // namespace

void FrontCosts::decay(Cost &c, Clock::time_point now) const
{
    const double f = std::exp2(-std::chrono::duration<double, std::milli>(now - c.at).count() / half_life_ms_);
    c.ms *= f;
    c.requests *= f;
    c.at = now;
}

double FrontCosts::weight(const Peer &p, Clock::time_point now) const
{
    double w = 0;
    for (const auto &[kind, c] : p.kinds) {
        Cost d = c;
        decay(d, now);
        w += d.requests;
    }
    return w;
}

void FrontCosts::note(const tq58::PeerKey &peer, const std::string &kind, double ms, Clock::time_point now)
{
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= max_peers_) {
            // The address that has asked least lately goes (the stalest
            // among equals): a control point that keeps polling outweighs
            // any number of addresses seen once.
            auto least = peers_.end();
            double least_weight = 0;
            for (auto p = peers_.begin(); p != peers_.end(); ++p) {
                const double w = weight(p->second, now);
                if (least == peers_.end() || w < least_weight ||
                    (w == least_weight && p->second.at < least->second.at)) {
                    least = p;
                    least_weight = w;
                }
            }
            peers_.erase(least);
        }
        it = peers_.emplace(peer, Peer{}).first;
    }
    it->second.at = now;
    Cost &c = it->second.kinds[kind];
    if (c.requests == 0)
        c.at = now;
    decay(c, now);
    c.ms += ms;
    c.requests += 1;
}

FrontCosts::Judged FrontCosts::cost(const tq58::PeerKey &peer, const std::string &kind, Clock::time_point now,
                                    const std::map<tq58::PeerKey, double> *now_of_kind) const
{
    Judged own;
    own.own = true;
    std::map<tq58::PeerKey, double> others;
    for (auto &[key, p] : peers_) {
        auto k = p.kinds.find(kind);
        if (k == p.kinds.end())
            continue;
        // Another address's record tells what the kind costs now only
        // while it is recent.
        if (key != peer && now - k->second.at > std::chrono::duration<double, std::milli>(half_life_ms_))
            continue;
        Cost c = k->second;
        decay(c, now);
        const double avg = average(c);
        if (avg < 0)
            continue;
        if (key == peer)
            own.ms = avg;
        else
            others[key] = avg;
    }
    if (own.ms >= 0)
        return own;
    if (now_of_kind)
        for (const auto &[key, ms] : *now_of_kind)
            if (key != peer) {
                auto [at, fresh] = others.emplace(key, ms);
                if (!fresh)
                    at->second = std::max(at->second, ms);
            }
    // The kind in general: what it costs the middle one of the addresses
    // on record, each counted once, and only when there are enough of them
    // that no one of them decides it.
    Judged general;
    if (others.size() >= k_general_peers) {
        std::vector<double> figures;
        for (const auto &[key, ms] : others)
            figures.push_back(ms);
        std::nth_element(figures.begin(), figures.begin() + figures.size() / 2, figures.end());
        general.ms = figures[figures.size() / 2];
    }
    return general;
}
size_t FrontCosts::peers() const
{
    return peers_.size();
}
