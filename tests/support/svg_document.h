// An SVG picture read back as XML, for tests: XPath queries over it (the prefix s: names the SVG
// namespace) give each matching element's attributes and text.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <map>
#include <string>
#include <vector>

namespace test {

// Holds copies of the strings, so an element stays usable after the document it came from is gone.
struct SvgElement {
  std::map<std::string, std::string> attributes;
  std::string text; // all text inside it
  // Throws when the attribute is missing or does not start with a number, which fails the test.
  // Text after the number is ignored, so "12px" reads as 12.
  double Number(const std::string& name) const { return std::stod(attributes.at(name)); }
  int Int(const std::string& name) const { return std::stoi(attributes.at(name)); }
};

class SvgDocument {
public:
  // Malformed text leaves doc_ null without printing anything. The file name is just a label for
  // the parser, and nothing is fetched from the network.
  explicit SvgDocument(const std::string& text)
      : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "timeline.svg", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  ~SvgDocument() { xmlFreeDoc(doc_); }
  // The object owns the parsed tree; a copy would free it a second time.
  SvgDocument(const SvgDocument&) = delete;
  SvgDocument& operator=(const SvgDocument&) = delete;

  bool well_formed() const { return doc_ != nullptr; }
  std::string root_name() const {
    xmlNode* root = doc_ == nullptr ? nullptr : xmlDocGetRootElement(doc_);
    return root == nullptr ? "" : reinterpret_cast<const char*>(root->name);
  }

  // An empty result can also mean that the picture did not parse or the expression was invalid, so
  // check well_formed() first.
  std::vector<SvgElement> Select(const std::string& xpath) const {
    std::vector<SvgElement> found;
    if (doc_ == nullptr) {
      return found;
    }
    xmlXPathContext* context = xmlXPathNewContext(doc_);
    // In XPath 1.0 a name without a prefix matches elements of no namespace, so SVG elements are
    // found only through a registered prefix.
    xmlXPathRegisterNs(context, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    xmlXPathObject* result = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), context);
    if (result != nullptr && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        found.push_back(ElementOf(result->nodesetval->nodeTab[i]));
      }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return found;
  }

private:
  // Expects an element node, so queries have to select elements and not attributes or text.
  static SvgElement ElementOf(xmlNode* node) {
    SvgElement element;
    for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
      // Returns an allocated copy that must be freed here, or null for an attribute with an empty
      // value.
      xmlChar* value = xmlNodeGetContent(attribute->children);
      element.attributes[reinterpret_cast<const char*>(attribute->name)] =
          value == nullptr ? "" : reinterpret_cast<const char*>(value);
      xmlFree(value);
    }
    xmlChar* text = xmlNodeGetContent(node);
    element.text = text == nullptr ? "" : reinterpret_cast<const char*>(text);
    xmlFree(text);
    return element;
  }

  xmlDoc* doc_;
};

// XPath test for an element that has this class among its classes.
inline std::string HasClass(const std::string& name) {
  // The added blanks make it match whole class names: "lane" is found in "lane busy" but not in
  // "lanes".
  return "contains(concat(' ', @class, ' '), ' " + name + " ')";
}

} // namespace test
