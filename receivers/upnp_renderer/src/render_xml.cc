/*
 * render_xml.cc - the thin layer over ixml that every XML builder of the
 * renderer uses (description, SCPDs, LastChange events, DIDL-Lite), and
 * the escaping of texts that libupnp puts into event bodies unescaped.
 */
#include <cstdio>
#include <string_view>

#include "render_internal.h"

IXML_Document *xmlu_new_doc(void)
{
    IXML_Document *doc = nullptr;
    if (ixmlDocument_createDocumentEx(&doc) != IXML_SUCCESS)
        return nullptr;
    return doc;
}

void xmlu_free_doc(IXML_Document *doc)
{
    if (doc)
        ixmlDocument_free(doc);
}

namespace {

/* Appends text with the five markup characters escaped. */
void escaped_into(std::string &out, const char *text)
{
    if (!text)
        return;
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p; break;
        }
    }
}

/* Appends the nodes from `first` on and their children, laid out as
 * ixml's own document printer lays them out (an element's start tag ends
 * a line when an element follows, its end tag unless text follows): false
 * for a kind of node that printer is left to. */
bool nodes_into(std::string &out, IXML_Node *first)
{
    for (IXML_Node *n = first; n; n = ixmlNode_getNextSibling(n)) {
        switch (ixmlNode_getNodeType(n)) {
        case eTEXT_NODE: escaped_into(out, ixmlNode_getNodeValue(n)); break;
        case eCDATA_SECTION_NODE: {
            const char *v = ixmlNode_getNodeValue(n);
            out += "<![CDATA[";
            out += v ? v : "";
            out += "]]>";
            break;
        }
        case eELEMENT_NODE: {
            const char *name = ixmlNode_getNodeName(n);
            out += '<';
            out += name;
            IXML_NamedNodeMap *attrs = ixmlNode_getAttributes(n);
            unsigned long count = attrs ? ixmlNamedNodeMap_getLength(attrs) : 0;
            for (unsigned long i = 0; i < count; i++) {
                IXML_Node *a = ixmlNamedNodeMap_item(attrs, i);
                out += ' ';
                out += ixmlNode_getNodeName(a);
                out += "=\"";
                escaped_into(out, ixmlNode_getNodeValue(a));
                out += '"';
            }
            if (attrs)
                ixmlNamedNodeMap_free(attrs);
            IXML_Node *child = ixmlNode_getFirstChild(n);
            out += child && ixmlNode_getNodeType(child) == eELEMENT_NODE ? ">\r\n" : ">";
            if (!nodes_into(out, child))
                return false;
            out += "</";
            out += name;
            IXML_Node *next = ixmlNode_getNextSibling(n);
            out += next && ixmlNode_getNodeType(next) == eTEXT_NODE ? ">" : ">\r\n";
            break;
        }
        default: return false;
        }
    }
    return true;
}

}

std::string xmlu_to_string(IXML_Document *doc)
{
    if (!doc)
        return {};
    // The text grows by doubling: ixml's printer grows its buffer a few
    // bytes at a time, which costs time of the square of the length where
    // the allocator moves the buffer (a LastChange with the longest
    // metadata of markup is well above a megabyte).
    std::string out = "<?xml version=\"1.0\"?>\r\n";
    if (nodes_into(out, ixmlNode_getFirstChild(&doc->n)))
        return out;
    DOMString s = ixmlDocumenttoString(doc);
    if (!s)
        return {};
    out.assign(s);
    ixmlFreeDOMString(s);
    return out;
}

IXML_Document *xmlu_parse(const char *text)
{
    IXML_Document *doc = nullptr;
    if (!text)
        return nullptr;
    if (ixmlParseBufferEx(text, &doc) != IXML_SUCCESS) {
        if (doc)
            ixmlDocument_free(doc);
        return nullptr;
    }
    return doc;
}

IXML_Element *xmlu_add_element(IXML_Document *doc, IXML_Element *parent, const char *name,
                               const char *ns)
{
    IXML_Element *el = nullptr;
    int rc = ns ? ixmlDocument_createElementNSEx(doc, ns, name, &el)
                : ixmlDocument_createElementEx(doc, name, &el);
    if (rc != IXML_SUCCESS || !el)
        return nullptr;
    if (ns)
        ixmlElement_setAttribute(el, "xmlns", ns);
    IXML_Node *p = parent ? &parent->n : &doc->n;
    if (ixmlNode_appendChild(p, &el->n) != IXML_SUCCESS) {
        ixmlElement_free(el);
        return nullptr;
    }
    return el;
}

IXML_Element *xmlu_first_child(IXML_Node *parent, const char *name)
{
    if (!parent)
        return nullptr;
    for (IXML_Node *n = ixmlNode_getFirstChild(parent); n; n = ixmlNode_getNextSibling(n)) {
        if (ixmlNode_getNodeType(n) != eELEMENT_NODE)
            continue;
        const char *nn = ixmlNode_getNodeName(n);
        if (nn && std::string_view(nn) == name)
            return reinterpret_cast<IXML_Element *>(n);
    }
    return nullptr;
}

std::string xmlu_text(IXML_Element *el)
{
    if (!el)
        return {};
    IXML_Node *c = ixmlNode_getFirstChild(&el->n);
    if (!c)
        return {};
    const char *v = ixmlNode_getNodeValue(c);
    return v ? std::string(v) : std::string();
}

void xmlu_set_attr(IXML_Element *el, const char *name, const char *value)
{
    if (el)
        ixmlElement_setAttribute(el, name, value ? value : "");
}

IXML_Element *xmlu_add_text(IXML_Document *doc, IXML_Element *parent, const char *name,
                            const char *text)
{
    IXML_Element *el = xmlu_add_element(doc, parent, name);
    if (!el)
        return nullptr;
    if (text && *text) {
        IXML_Node *t = ixmlDocument_createTextNode(doc, text);
        if (t && ixmlNode_appendChild(&el->n, t) != IXML_SUCCESS)
            ixmlNode_free(t);
    }
    return el;
}

IXML_Element *xmlu_add_int(IXML_Document *doc, IXML_Element *parent, const char *name, int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", v);
    return xmlu_add_text(doc, parent, name, buf);
}

IXML_Element *xmlu_add_int64(IXML_Document *doc, IXML_Element *parent, const char *name,
                             long long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", v);
    return xmlu_add_text(doc, parent, name, buf);
}

IXML_Element *xmlu_add_with_attr(IXML_Document *doc, IXML_Element *parent, const char *name,
                                 const char *attr, const char *value)
{
    IXML_Element *el = xmlu_add_element(doc, parent, name);
    xmlu_set_attr(el, attr, value);
    return el;
}

std::string xml_escape(const char *text)
{
    std::string out;
    if (!text)
        return out;
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += *p; break;
        }
    }
    return out;
}
