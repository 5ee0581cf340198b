// _kvstg: the platform's late binding for Python. Objects are created by
// class name or id and reached through IDispatch: names to ids, Invoke with
// converted arguments (by-reference ones written back), the type
// descriptions for the members' kinds, parameters and help strings, and the
// constants of a type library. The pure-Python layer (kvstg/__init__.py)
// builds the objects users see on these calls.
#include <pybind11/pybind11.h>
#include <structmember.h>
#include <pybind11/stl.h>

#include <kvplatform/platform.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com_object.h"
#include "files_module.h"
#include "variants.h"

namespace kvpy {

namespace {

// kvstg.com_error, set by the Python layer; released at the interpreter's
// exit, before static objects go.
py::object* g_error_class = new py::object();

void EnsureInitialized() {
    thread_local bool initialized = false;
    if (!initialized) {
        CoInitialize(nullptr);
        initialized = true;
    }
}

const char* MessageFor(HRESULT hr) {
    switch (hr) {
        case DISP_E_EXCEPTION: return "Exception occurred.";
        case DISP_E_MEMBERNOTFOUND: return "Member not found.";
        case DISP_E_UNKNOWNNAME: return "Unknown name.";
        case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters.";
        case DISP_E_TYPEMISMATCH: return "Type mismatch.";
        case DISP_E_PARAMNOTOPTIONAL: return "Parameter not optional.";
        case DISP_E_PARAMNOTFOUND: return "Parameter not found.";
        case DISP_E_OVERFLOW: return "Out of present range.";
        case DISP_E_BADVARTYPE: return "Bad variable type.";
        case E_NOTIMPL: return "Not implemented.";
        case E_NOINTERFACE: return "No such interface supported.";
        case E_POINTER: return "Invalid pointer.";
        case E_INVALIDARG: return "The parameter is incorrect.";
        case E_OUTOFMEMORY: return "Not enough memory.";
        case REGDB_E_CLASSNOTREG: return "Class not registered.";
        case CO_E_CLASSSTRING: return "Invalid class string.";
        default: return "Unexpected failure.";
    }
}

py::object TextOr(BSTR text) {
    if (!text) return py::none();
    py::object s = FromWide(text, SysStringLen(text));
    return s;
}

[[noreturn]] void Raise(HRESULT hr, py::object excepinfo = py::none(), py::object argerr = py::none()) {
    if (!*g_error_class) throw std::runtime_error(MessageFor(hr));
    py::object error = (*g_error_class)(py::int_(int32_t(hr)), py::str(MessageFor(hr)), excepinfo, argerr);
    PyErr_SetObject(g_error_class->ptr(), error.ptr());
    throw py::error_already_set();
}

// The thread's error information as an exception description, for calls
// that fail outside Invoke (creation, registration).
py::object ErrorInfoTuple(HRESULT hr) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return py::none();
    BSTR source = nullptr, description = nullptr, helpfile = nullptr;
    DWORD context = 0;
    info->GetSource(&source);
    info->GetDescription(&description);
    info->GetHelpFile(&helpfile);
    info->GetHelpContext(&context);
    py::tuple t = py::make_tuple(0, TextOr(source), TextOr(description), TextOr(helpfile), context, int32_t(hr));
    SysFreeString(source);
    SysFreeString(description);
    SysFreeString(helpfile);
    info->Release();
    return t;
}

void Check(HRESULT hr) {
    if (FAILED(hr)) Raise(hr, ErrorInfoTuple(hr));
}

py::object Create(const std::string& name) {
    EnsureInitialized();
    std::u16string wide = ToWide(py::str(name));
    CLSID clsid;
    HRESULT hr = !wide.empty() && wide[0] == u'{' ? CLSIDFromString(wide.c_str(), &clsid)
                                                   : CLSIDFromProgID(wide.c_str(), &clsid);
    Check(hr);
    IDispatch* dispatch = nullptr;
    Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                           reinterpret_cast<void**>(&dispatch)));
    return Wrap(dispatch);
}

int IdOfName(ComObject& object, const std::string& name) {
    std::u16string wide = ToWide(py::str(name));
    OLECHAR* names[1] = {wide.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = object.Dispatch()->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) Raise(hr);
    return int(id);
}

// One argument's storage for the call: by value, or by reference to a
// value of the declared type.
struct Argument {
    Variant value;  // the value (by value) or the referenced value
    VARTYPE reference = VT_EMPTY;
};

// In `byref`: the argument is an object by value, for which None means null.
constexpr VARTYPE kObjectParameter = 0xFFFF;

// One call through IDispatch::Invoke: argument i is `arg(i)`, passed by
// reference to a value of type `ref(i)` unless that is VT_EMPTY (by value)
// or kObjectParameter (an object by value, None the null object). The
// result, and the by-reference arguments' values in their order into `outs`.
template <class Arg, class Ref>
py::object InvokeWith(IDispatch* dispatch, DISPID dispid, int flags, size_t count, Arg arg, Ref ref,
                      std::vector<py::object>* outs) {
    // Each argument's storage stays where it is: by-reference slots point into it.
    constexpr size_t kInline = 8;
    Argument inline_arguments[kInline];
    std::vector<std::unique_ptr<Argument>> more;
    auto at = [&](size_t i) -> Argument& { return i < kInline ? inline_arguments[i] : *more[i - kInline]; };
    for (size_t i = kInline; i < count; ++i) more.push_back(std::make_unique<Argument>());
    for (size_t i = 0; i < count; ++i) {
        Argument& a = at(i);
        py::handle value = arg(i);
        VARTYPE r = ref(i);
        if (r == kObjectParameter) {
            // None for an object parameter is the null object.
            r = VT_EMPTY;
            if (value.is_none()) {
                a.value.v.vt = VT_DISPATCH;
                a.value.v.pdispVal = nullptr;
                continue;
            }
        }
        ToVariant(value, &a.value.v);
        if (r != VT_EMPTY && r != VT_VARIANT && a.value.v.vt != r) {
            // The referenced value has the declared type.
            Variant converted;
            HRESULT hr = a.value.v.vt == VT_NULL && r == VT_BSTR
                             ? (converted.v.vt = VT_BSTR, converted.v.bstrVal = nullptr, S_OK)
                             : VariantChangeType(&converted.v, &a.value.v, 0, r);
            if (FAILED(hr)) Raise(DISP_E_TYPEMISMATCH, py::none(), py::int_(i));
            VariantClear(&a.value.v);
            a.value.v = converted.v;
            converted.v.vt = VT_EMPTY;
        }
        a.reference = r;
    }
    // Arguments travel last first.
    VARIANT inline_slots[kInline];
    std::vector<VARIANT> more_slots(count > kInline ? count : 0);
    VARIANT* rgvarg = count > kInline ? more_slots.data() : inline_slots;
    for (size_t i = 0; i < count; ++i) {
        VARIANT& slot = rgvarg[count - 1 - i];
        VariantInit(&slot);
        Argument& a = at(i);
        if (a.reference == VT_EMPTY) {
            slot = a.value.v;  // borrowed: cleared with its Argument
        } else if (a.reference == VT_VARIANT) {
            slot.vt = VT_BYREF | VT_VARIANT;
            slot.pvarVal = &a.value.v;
        } else {
            slot.vt = VARTYPE(VT_BYREF | a.reference);
            slot.byref = &a.value.v.llVal;
        }
    }
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{rgvarg, nullptr, UINT(count), 0};
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    Variant result;
    EXCEPINFO excep{};
    UINT argErr = 0;
    HRESULT hr = dispatch->Invoke(dispid, IID_NULL, 0, WORD(flags), &params, &result.v, &excep, &argErr);
    if (FAILED(hr)) {
        if (hr == DISP_E_EXCEPTION) {
            if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
            py::tuple info = py::make_tuple(excep.wCode, TextOr(excep.bstrSource), TextOr(excep.bstrDescription),
                                            TextOr(excep.bstrHelpFile), excep.dwHelpContext, int32_t(excep.scode));
            SysFreeString(excep.bstrSource);
            SysFreeString(excep.bstrDescription);
            SysFreeString(excep.bstrHelpFile);
            Raise(hr, info);
        }
        if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) {
            // The index counts from the last argument; users count from the first.
            Raise(hr, py::none(), argErr < count ? py::int_(count - 1 - argErr) : py::object(py::none()));
        }
        Raise(hr);
    }
    for (size_t i = 0; i < count; ++i) {
        if (at(i).reference != VT_EMPTY) outs->push_back(FromVariant(at(i).value.v));
    }
    return FromVariant(result.v);
}

py::tuple Invoke(ComObject& object, int dispid, int flags, const py::sequence& args, const py::sequence& byref) {
    IDispatch* dispatch = object.Dispatch();
    const size_t count = py::len(args), refs = py::len(byref);
    std::vector<py::object> outs;
    py::object result = InvokeWith(
        dispatch, DISPID(dispid), flags, count, [&](size_t i) { return args[i]; },
        [&](size_t i) { return i < refs ? byref[i].cast<VARTYPE>() : VARTYPE(VT_EMPTY); }, &outs);
    py::list out_list;
    for (py::object& o : outs) out_list.append(std::move(o));
    return py::make_tuple(result, out_list);
}

// How the Python layer wraps results that hold objects (kvstg._dispatch),
// and the classes it made, by type key: an object of a known type is
// wrapped here without a call into the Python layer.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
py::object* g_wrap_result = new py::object();
std::map<GUID, py::object, GuidLess>* g_classes = new std::map<GUID, py::object, GuidLess>();

// The guid of the object's type description; false when it has none.
bool TypeKeyOf(ComObject& object, GUID* key) {
    ITypeInfo* info = nullptr;
    if (FAILED(object.Dispatch()->GetTypeInfo(0, 0, &info)) || !info) return false;
    TYPEATTR* attr = nullptr;
    bool found = SUCCEEDED(info->GetTypeAttr(&attr));
    if (found) {
        *key = attr->guid;
        info->ReleaseTypeAttr(attr);
    }
    info->Release();
    return found;
}

PyTypeObject* ComObjectType() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<ComObject>().ptr());
    return type;
}

// A member of a type, called one way (method, property get or put): the
// arguments a call takes, how each travels, and what it returns, made once
// per type and member, so a call converts its arguments straight from the
// Python call into VARIANTs and makes no Python objects of its own.
class CallPlan {
public:
    CallPlan(std::string name, int flags, bool get, bool retval, std::vector<VARTYPE> references, size_t required)
        : name_(std::move(name)), flags_(flags), get_(get), retval_(retval), references_(std::move(references)),
          required_(required) {}

    py::object Call(py::handle target, py::args args) {
        return CallWith(target.ptr(), &PySequence_Fast_ITEMS(args.ptr())[0], args.size());
    }

    // The call with the object and the arguments as the interpreter passes them.
    py::object CallWith(PyObject* target, PyObject* const* args, size_t count) {
        if (count > references_.size() || count < required_) {
            std::string wanted = required_ == references_.size()
                                     ? std::to_string(references_.size()) + " argument" +
                                           (references_.size() == 1 ? "" : "s")
                                     : std::to_string(required_) + " to " + std::to_string(references_.size()) +
                                           " arguments";
            throw py::type_error(name_ + "() takes " + wanted + " (" + std::to_string(count) + " given)");
        }
        static PyObject* const slot = PyUnicode_InternFromString("_oleobj_");
        py::object raw = py::reinterpret_steal<py::object>(PyObject_GetAttr(target, slot));
        if (!raw) throw py::error_already_set();
        ComObject& object = raw.cast<ComObject&>();
        IDispatch* dispatch = object.Dispatch();
        if (dispid_ == DISPID_UNKNOWN) dispid_ = DISPID(IdOfName(object, name_));
        std::vector<py::object> outs;
        py::object result = InvokeWith(
            dispatch, dispid_, flags_, count, [&](size_t i) { return py::handle(args[i]); },
            [&](size_t i) { return references_[i]; }, &outs);
        result = Wrapped(std::move(result));
        for (py::object& o : outs) o = Wrapped(std::move(o));
        if (retval_) {
            if (outs.empty()) return result;
            py::tuple all(outs.size() + 1);
            all[0] = std::move(result);
            for (size_t i = 0; i < outs.size(); ++i) all[i + 1] = std::move(outs[i]);
            return all;
        }
        if (!outs.empty()) {
            if (outs.size() == 1) return std::move(outs[0]);
            py::tuple all(outs.size());
            for (size_t i = 0; i < outs.size(); ++i) all[i] = std::move(outs[i]);
            return all;
        }
        return get_ ? result : py::none();
    }

private:
    // Objects (and tuples, which may hold them) as the Python layer wraps them.
    static py::object Wrapped(py::object value) {
        const bool object = PyObject_TypeCheck(value.ptr(), ComObjectType());
        if (!*g_wrap_result || !(object || PyTuple_Check(value.ptr()))) return value;
        if (object) {
            ComObject& com = value.cast<ComObject&>();
            GUID key;
            if (com.HasDispatch() && TypeKeyOf(com, &key)) {
                auto it = g_classes->find(key);
                if (it != g_classes->end()) {
                    // What CDispatch.__init__ does, without running Python code.
                    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(it->second.ptr());
                    static PyObject* const none = PyTuple_New(0);
                    py::object wrapper = py::reinterpret_steal<py::object>(cls->tp_new(cls, none, nullptr));
                    static PyObject* const slot = PyUnicode_InternFromString("_oleobj_");
                    if (!wrapper || PyObject_GenericSetAttr(wrapper.ptr(), slot, value.ptr()) != 0)
                        throw py::error_already_set();
                    return wrapper;
                }
            }
        }
        return (*g_wrap_result)(value);
    }

    std::string name_;
    int flags_;
    bool get_;
    bool retval_;
    std::vector<VARTYPE> references_;  // per argument: as in InvokeWith
    size_t required_;
    DISPID dispid_ = DISPID_UNKNOWN;  // looked up on the first call
};

// A member of a class as the interpreter sees it: a method descriptor
// called with the object first (vectorcall), so `obj.Member(...)` reaches
// the call plan without a bound method or a Python frame; its __name__ and
// __doc__ are the member's, for dir() and help().
struct MemberObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    CallPlan* plan;
    PyObject* name;
    PyObject* doc;
};

PyObject* CallMember(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    MemberObject* member = reinterpret_cast<MemberObject*>(self);
    const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%U() takes no keyword arguments", member->name);
        return nullptr;
    }
    if (count < 1) {
        PyErr_Format(PyExc_TypeError, "%U() needs the object it is called on", member->name);
        return nullptr;
    }
    try {
        return member->plan->CallWith(args[0], args + 1, size_t(count - 1)).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* BindMember(PyObject* self, PyObject* object, PyObject*) {
    if (object == nullptr || object == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, object);
}

void FreeMember(PyObject* self) {
    MemberObject* member = reinterpret_cast<MemberObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    delete member->plan;
    Py_XDECREF(member->name);
    Py_XDECREF(member->doc);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef kMemberFields[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MemberObject, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(MemberObject, name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(MemberObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kMemberSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(FreeMember)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(BindMember)},
    {Py_tp_members, kMemberFields},
    {0, nullptr},
};

PyType_Spec kMemberSpec = {"kvstg._kvstg.Member", sizeof(MemberObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                           kMemberSlots};

PyTypeObject* g_member_type = nullptr;

py::object MakeMember(std::string name, int flags, bool get, bool retval, std::vector<VARTYPE> references,
                      size_t required, py::object doc) {
    auto plan = std::make_unique<CallPlan>(name, flags, get, retval, std::move(references), required);
    py::object made = py::reinterpret_steal<py::object>(PyType_GenericAlloc(g_member_type, 0));
    if (!made) throw py::error_already_set();
    MemberObject* member = reinterpret_cast<MemberObject*>(made.ptr());
    member->vectorcall = CallMember;
    member->name = py::str(name).release().ptr();
    member->doc = doc.release().ptr();
    member->plan = plan.release();
    return made;
}

// What a Python wrapper needs of an object's type description.
struct TypeAttrHolder {
    ITypeInfo* info;
    TYPEATTR* attr = nullptr;
    ~TypeAttrHolder() {
        if (attr) info->ReleaseTypeAttr(attr);
    }
};

py::object Documentation(ITypeInfo* info, MEMBERID id) {
    BSTR name = nullptr, doc = nullptr, helpfile = nullptr;
    DWORD context = 0;
    if (FAILED(info->GetDocumentation(id, &name, &doc, &context, &helpfile))) return py::make_tuple(py::none(), py::none());
    py::tuple t = py::make_tuple(TextOr(name), TextOr(doc));
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(helpfile);
    return t;
}

VARTYPE PointedType(const TYPEDESC& t) {
    if (t.vt == VT_PTR && t.lptdesc) return t.lptdesc->vt;
    return VT_EMPTY;
}

py::object Describe(ComObject& object) {
    ITypeInfo* info = nullptr;
    if (FAILED(object.Dispatch()->GetTypeInfo(0, 0, &info)) || !info) return py::none();
    struct Release {
        ITypeInfo* i;
        ~Release() { i->Release(); }
    } release{info};
    TypeAttrHolder attr{info};
    if (FAILED(info->GetTypeAttr(&attr.attr))) return py::none();
    OLECHAR* guid = nullptr;
    StringFromCLSID(attr.attr->guid, &guid);
    py::str guidText = FromWide(guid, guid ? std::char_traits<char16_t>::length(guid) : 0);
    CoTaskMemFree(guid);
    py::list members;
    for (UINT i = 0; i < attr.attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        if (FAILED(info->GetFuncDesc(i, &func))) continue;
        if (func->wFuncFlags & FUNCFLAG_FRESTRICTED) {
            info->ReleaseFuncDesc(func);
            continue;
        }
        std::vector<BSTR> names(size_t(func->cParams) + 1, nullptr);
        UINT got = 0;
        info->GetNames(func->memid, names.data(), UINT(names.size()), &got);
        py::list params;
        for (SHORT p = 0; p < func->cParams; ++p) {
            const ELEMDESC& e = func->lprgelemdescParam[p];
            py::object pname = size_t(p) + 1 < got ? TextOr(names[size_t(p) + 1]) : py::object(py::none());
            params.append(py::make_tuple(pname, e.paramdesc.wParamFlags, e.tdesc.vt, PointedType(e.tdesc)));
        }
        py::tuple doc = Documentation(info, func->memid);
        members.append(py::make_tuple(got ? TextOr(names[0]) : py::object(py::none()), int(func->memid),
                                      int(func->invkind), doc[1], params, func->elemdescFunc.tdesc.vt));
        for (BSTR n : names) SysFreeString(n);
        info->ReleaseFuncDesc(func);
    }
    py::tuple doc = Documentation(info, MEMBERID_NIL);
    py::dict d;
    d["name"] = doc[0];
    d["doc"] = doc[1];
    d["guid"] = guidText;
    d["members"] = members;
    return d;
}

// The id of the object's type description (its interface's guid, as 16
// bytes), or None for an object without one: the Python layer keeps one
// class per type.
py::object TypeKey(ComObject& object) {
    GUID key;
    if (!TypeKeyOf(object, &key)) return py::none();
    return py::bytes(reinterpret_cast<const char*>(&key), sizeof key);
}

py::list Constants(ComObject& object) {
    py::list out;
    ITypeInfo* info = nullptr;
    Check(object.Dispatch()->GetTypeInfo(0, 0, &info));
    ITypeLib* library = nullptr;
    UINT index = 0;
    HRESULT hr = info->GetContainingTypeLib(&library, &index);
    info->Release();
    Check(hr);
    UINT count = library->GetTypeInfoCount();
    for (UINT t = 0; t < count; ++t) {
        TYPEKIND kind;
        if (FAILED(library->GetTypeInfoType(t, &kind)) || (kind != TKIND_MODULE && kind != TKIND_ENUM)) continue;
        ITypeInfo* module = nullptr;
        if (FAILED(library->GetTypeInfo(t, &module))) continue;
        {
            TypeAttrHolder attr{module};
            if (SUCCEEDED(module->GetTypeAttr(&attr.attr))) {
                for (UINT v = 0; v < attr.attr->cVars; ++v) {
                    VARDESC* var = nullptr;
                    if (FAILED(module->GetVarDesc(v, &var))) continue;
                    if (var->varkind == VAR_CONST && var->lpvarValue) {
                        py::tuple doc = Documentation(module, var->memid);
                        out.append(py::make_tuple(doc[0], FromVariant(*var->lpvarValue), doc[1]));
                    }
                    module->ReleaseVarDesc(var);
                }
            }
        }
        module->Release();
    }
    library->Release();
    return out;
}

void RegisterModule(const std::string& path, bool unregister) {
    EnsureInitialized();
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) throw py::value_error(path + ": cannot be loaded (" + KvGetLoaderMessage() + ")");
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
    if (!fn) {
        FreeLibrary(module);
        throw py::value_error(path + ": the module has no " + entry);
    }
    SetErrorInfo(0, nullptr);
    HRESULT hr = fn();
    py::object info = FAILED(hr) ? ErrorInfoTuple(hr) : py::object(py::none());
    FreeLibrary(module);
    if (FAILED(hr)) Raise(hr, info);
}

}  // namespace

ComObject::ComObject(IUnknown* unknown) : m_unknown(unknown) {
    IUnknown* identity = nullptr;
    if (SUCCEEDED(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) && identity) {
        m_identity = reinterpret_cast<uintptr_t>(identity);
        identity->Release();
    }
    if (FAILED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_dispatch)))) m_dispatch = nullptr;
}

IUnknown* ComObject::Unknown() const {
    if (!m_unknown) throw py::value_error("the object has been released");
    return m_unknown;
}

IDispatch* ComObject::Dispatch() const {
    if (!m_unknown) throw py::value_error("the object has been released");
    if (!m_dispatch) throw py::type_error("the object offers no late binding (IDispatch)");
    return m_dispatch;
}

void ComObject::Release() {
    if (m_dispatch) m_dispatch->Release();
    if (m_unknown) m_unknown->Release();
    m_dispatch = nullptr;
    m_unknown = nullptr;
}

py::object Wrap(IUnknown* unknown) {
    if (!unknown) return py::none();
    return py::cast(new ComObject(unknown), py::return_value_policy::take_ownership);
}

}  // namespace kvpy

PYBIND11_MODULE(_kvstg, m) {
    using namespace kvpy;
    m.doc() = "The platform's late binding (IDispatch) for Python; see the kvstg package.";
    py::class_<ComObject>(m, "ComObject")
        .def_property_readonly("released", &ComObject::Released)
        .def_property_readonly("has_dispatch", [](const ComObject& o) { return !o.Released() && o.HasDispatch(); })
        .def("release", &ComObject::Release, "Drops the reference now; later uses raise ValueError.")
        .def("__eq__", [](const ComObject& a, const ComObject& b) { return a.Identity() == b.Identity(); })
        .def("__hash__", [](const ComObject& o) { return py::hash(py::int_(o.Identity())); });
    m.def("set_error_class", [](py::object cls) { *g_error_class = cls; });
    m.def("set_result_wrapper", [](py::object wrap) { *g_wrap_result = wrap; });
    m.def("set_class", [](py::bytes key, py::object cls) {
        std::string bytes = key;
        if (bytes.size() != sizeof(GUID)) throw py::value_error("a type key is 16 bytes");
        GUID guid;
        std::memcpy(&guid, bytes.data(), sizeof guid);
        (*g_classes)[guid] = cls;
    });
    g_member_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kMemberSpec));
    if (!g_member_type) throw py::error_already_set();
    m.def("member", &MakeMember, py::arg("name"), py::arg("flags"), py::arg("get"), py::arg("retval"),
          py::arg("references"), py::arg("required"), py::arg("doc"));
    py::class_<CallPlan>(m, "CallPlan")
        .def(py::init<std::string, int, bool, bool, std::vector<VARTYPE>, size_t>(), py::arg("name"),
             py::arg("flags"), py::arg("get"), py::arg("retval"), py::arg("references"), py::arg("required"))
        .def("__call__", &CallPlan::Call);
    m.def("create", &Create, py::arg("name"));
    m.def("id_of_name", &IdOfName);
    m.def("invoke", &Invoke, py::arg("object"), py::arg("dispid"), py::arg("flags"), py::arg("args"),
          py::arg("byref"));
    m.def("describe", &Describe);
    m.def("type_key", &TypeKey);
    m.def("constants", &Constants);
    m.def("register_module", &RegisterModule, py::arg("path"), py::arg("unregister") = false);
    m.attr("OBJECT_PARAMETER") = kObjectParameter;
    m.attr("DISPATCH_METHOD") = DISPATCH_METHOD;
    m.attr("DISPATCH_PROPERTYGET") = DISPATCH_PROPERTYGET;
    m.attr("DISPATCH_PROPERTYPUT") = DISPATCH_PROPERTYPUT;
    m.attr("DISPATCH_PROPERTYPUTREF") = DISPATCH_PROPERTYPUTREF;
    BindFiles(m);
    // The error class outlives nothing it refers to at exit.
    auto atexit = py::module_::import("atexit");
    atexit.attr("register")(py::cpp_function([]() {
        *g_error_class = py::object();
        *g_wrap_result = py::object();
        g_classes->clear();
    }));
}
