// The standard properties of the Summary Information and Document Summary
// Information sets: one table of their names, PROPIDs and the component's
// setters, read by `kvstg props` to name what it lists and by `props set`
// to find what a name means. Names match without regard to letter case.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace kvstg {

// How `props set` stores a standard property.
enum class StandardKind {
    Text,     // a text, through the component's text setter
    Number,   // a whole 32-bit number
    Flag,     // true or false (the component keeps -1 and 0)
    Minutes,  // the edit time: minutes in and out
    Now,      // a date the component can only record as the current time
    ReadOnly  // kept by the sets but not set by the tool (thumbnail, heading pairs, parts)
};

struct StandardProperty {
    const char* name;  // "title"
    const FMTID* fmtid;
    PROPID id;
    StandardKind kind;
    HRESULT (STDMETHODCALLTYPE IkStorage::*setText)(BSTR);
    HRESULT (STDMETHODCALLTYPE IkStorage::*setNumber)(LONG);
    HRESULT (STDMETHODCALLTYPE IkStorage::*record)();
};

const std::vector<StandardProperty>& StandardProperties();
// The standard property `name` stands for, in any letter case; null for none.
const StandardProperty* FindStandard(const std::string& name);
// The name of a standard property ("" for none).
std::string StandardName(const FMTID& fmtid, PROPID id);
// "Summary Information", "Document Summary Information", "User-defined
// properties", or "" for another set.
std::string SetTitle(const FMTID& fmtid);
// The names `props set` takes, space-separated, in table order.
std::string SettableNames();

// The element that holds the set `fmtid` (the user-defined set shares the
// Document Summary Information stream); "" for a set without a known one.
std::u16string SetStreamName(const FMTID& fmtid);
// The code page the set `fmtid` declares (0 when it has none or cannot be read).
UINT SetCodePage(IPropertySetStorage* sets, const FMTID& fmtid);
// What a failure on the set `fmtid` means, where the platform's code alone
// would mislead; CheckSet throws it as a Failure of `operation`.
std::string SetMessage(IPropertySetStorage* sets, const FMTID& fmtid, HRESULT hr);
void CheckSet(HRESULT hr, IPropertySetStorage* sets, const FMTID& fmtid, const std::string& operation);

// The property-set interface of a storage (the platform's, through
// GetIStorage); `where` names the storage in messages.
KvComPtr<IPropertySetStorage> PropertySetsOf(IkStorage* storage, const std::string& where);

}  // namespace kvstg
