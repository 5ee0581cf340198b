"""Late-bound objects: one Python class per type description, built from
it on first sight (so dir() and help() show the members and their help
strings), its members calling IDispatch::Invoke with the ids that
GetIDsOfNames gives, looked up once per name and type. Each member's way
of being called is a member object of the extension (_kvstg.member), made
once per type and member: a call goes from the Python arguments to the
VARIANTs and back without Python code in between."""

from . import _kvstg

# Parameter flags and invocation kinds of type descriptions.
_PARAM_IN, _PARAM_OUT, _PARAM_RETVAL, _PARAM_OPT = 0x1, 0x2, 0x8, 0x10
_INVOKE_FUNC, _INVOKE_GET, _INVOKE_PUT, _INVOKE_PUTREF = 1, 2, 4, 8
_VT_PTR, _VT_VARIANT, _VT_VOID, _VT_HRESULT = 26, 12, 24, 25
_OBJECT_TYPES = (9, 13, 29)  # VT_DISPATCH, VT_UNKNOWN, VT_USERDEFINED (an interface)
_DISP_E_MEMBERNOTFOUND = -2147352573
_DISP_E_BADPARAMCOUNT = -2147352562
_DISP_E_EXCEPTION = -2147352567
_CO_E_CLASSSTRING = -2147221005
_REGDB_E_CLASSNOTREG = -2147221164


class com_error(Exception):
    """A failed call: com_error(hresult, strerror, excepinfo, argerror).

    excepinfo is (wcode, source, description, helpfile, helpcontext, scode)
    when the object described the failure, else None; argerror is the index
    (from the first argument) of the argument that was refused, else None."""

    def __init__(self, hresult, strerror, excepinfo, argerror):
        super().__init__(hresult, strerror, excepinfo, argerror)
        self.hresult = hresult
        self.strerror = strerror
        self.excepinfo = excepinfo
        self.argerror = argerror

    def __str__(self):
        text = "(%d, %r" % (self.hresult, self.strerror)
        if self.excepinfo:
            text += ", %r" % (self.excepinfo,)
        return text + ")"


_kvstg.set_error_class(com_error)

# Messages of result codes besides the Structured Storage codes, whose texts
# the type library's constants carry.
_MESSAGES = {
    -2147024882: "Not enough memory",           # E_OUTOFMEMORY
    -2147024809: "The parameter is incorrect",  # E_INVALIDARG
    -2147467263: "Not implemented",             # E_NOTIMPL
    -2147467259: "Unspecified failure",         # E_FAIL
    -2147467261: "Invalid pointer",             # E_POINTER
}
_platform_messages = None


def _message_for(scode):
    """The platform's message for a result code, without its full stop."""
    global _platform_messages
    if _platform_messages is None:
        _platform_messages = {}
        try:
            from ._constants import constants
            for name, value in constants:
                doc = constants.doc(name) or ""
                while doc.startswith("Error: "):
                    doc = doc[len("Error: "):]
                if name.startswith("STG_E_") and value < 0 and doc:
                    _platform_messages[value] = doc.rstrip(".")
        except Exception:  # no type library to read: the codes alone then
            pass
    text = _platform_messages.get(scode) or _MESSAGES.get(scode)
    if text:
        return text
    if scode & 0xFFFF0000 == 0x80070000 - 2 ** 32:
        return "System error %d" % (scode & 0xFFFF)
    return "Error 0x%08X" % (scode & 0xFFFFFFFF)


def _involved(target, args):
    """What a failed call was about: its first text argument (a path or an
    element's name), else the name of the object called."""
    for a in args:
        if isinstance(a, str):
            return a
    try:
        name = getattr(target, "Name", None)
        return name if isinstance(name, str) and name else None
    except Exception:
        return None


def _described(error, target, args):
    """A platform failure, which comes without a description, with the
    platform's message for its code and the path or element involved, as
    win32com's com_error shows a failure's description."""
    info = error.excepinfo
    if error.hresult != _DISP_E_EXCEPTION or not info or info[2] is not None or not info[5]:
        return error
    text = _message_for(info[5])
    involved = _involved(target, args)
    description = "%s: %s" % (text, involved) if involved else text + "."
    return com_error(error.hresult, error.strerror, (info[0], info[1], description, info[3], info[4], info[5]),
                     error.argerror)


class _Parameter:
    __slots__ = ("name", "flags", "by_reference")

    def __init__(self, name, flags, vt, pointed):
        self.name = name or "arg"
        self.flags = flags
        # [in, out] and [out] pointers travel by reference, typed as declared;
        # an object passed by value may be None.
        if (flags & _PARAM_OUT) and vt == _VT_PTR:
            self.by_reference = pointed
        elif vt in _OBJECT_TYPES or (vt == _VT_PTR and pointed in _OBJECT_TYPES):
            self.by_reference = _kvstg.OBJECT_PARAMETER
        else:
            self.by_reference = 0


class _Member:
    """One name of a type: its ways of being invoked and its parameters."""

    def __init__(self, name, doc):
        self.name = name
        self.doc = doc
        self.kinds = {}  # invoke kind -> list of _Parameter without the retval
        self.retval = {}  # invoke kind -> whether it has an [out, retval]
        self.plans = {}  # invoke kind -> _kvstg.CallPlan, made on first use

    def add(self, invkind, params, result_type):
        self.kinds[invkind] = [_Parameter(*p) for p in params if not p[1] & _PARAM_RETVAL]
        # A dispatch description gives the [out, retval] as the result type;
        # an interface's lists it among the parameters.
        self.retval[invkind] = (result_type not in (_VT_VOID, _VT_HRESULT)
                                or any(p[1] & _PARAM_RETVAL for p in params))

    def plan(self, invkind, flags, doc=None):
        """The extension's member object for one way of calling: called with
        the object first, it makes the call; as a class attribute it is a
        method."""
        plan = self.plans.get(invkind)
        if plan is None:
            params = self.kinds[invkind]
            required = sum(1 for p in params if not p.flags & _PARAM_OPT)
            plan = _kvstg.member(self.name, flags, invkind == _INVOKE_GET, bool(self.retval.get(invkind)),
                                 [p.by_reference for p in params], required, doc)
            self.plans[invkind] = plan
        return plan

    def method(self):
        plan = self.plan(_INVOKE_FUNC, _kvstg.DISPATCH_METHOD)

        def invoke(self, *args):
            try:
                return plan(self, *args)
            except com_error as error:
                described = _described(error, self, args)
                if described is error:
                    raise
                raise described from None

        invoke.__name__ = self.name
        params = ", ".join(p.name for p in self.kinds[_INVOKE_FUNC])
        invoke.__doc__ = "%s(%s)%s" % (self.name, params, "\n\n" + self.doc if self.doc else "")
        return invoke

    def property(self):
        getter = setter = None
        if _INVOKE_GET in self.kinds:
            get = self.plan(_INVOKE_GET, _kvstg.DISPATCH_PROPERTYGET)

            def getter(self):
                try:
                    return get(self)
                except com_error as error:
                    described = _described(error, self, ())
                    if described is error:
                        raise
                    raise described from None
        if _INVOKE_PUT in self.kinds or _INVOKE_PUTREF in self.kinds:
            kind = _INVOKE_PUT if _INVOKE_PUT in self.kinds else _INVOKE_PUTREF
            put = self.plan(kind, _kvstg.DISPATCH_PROPERTYPUT if kind == _INVOKE_PUT else _kvstg.DISPATCH_PROPERTYPUTREF)

            def setter(self, value):
                put(self, value)
        return property(getter, setter, doc=self.doc)


class CDispatch:
    """A late-bound object. Members found in its type description are
    attributes of its class; other names are looked up with GetIDsOfNames
    and invoked as method or property."""

    __slots__ = ("_oleobj_", "__weakref__")
    _members_ = {}  # lower-case name -> _Member, per class
    _dynamic_ = {}  # lower-case name -> dispid, names found by GetIDsOfNames

    def __init__(self, raw):
        object.__setattr__(self, "_oleobj_", raw)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        member = self._members_.get(name.lower())
        if member is not None:
            # Another spelling of a described member.
            return getattr(self, member.name)
        dispid = self._lookup(name)
        try:
            result, _ = _kvstg.invoke(_raw(self), dispid, _kvstg.DISPATCH_PROPERTYGET, [], [])
            return _wrap_result(result)
        except com_error as error:
            if error.hresult not in (_DISP_E_MEMBERNOTFOUND, _DISP_E_BADPARAMCOUNT):
                raise
        return _DynamicMethod(self, name, dispid)

    def __setattr__(self, name, value):
        attribute = getattr(type(self), name, None)
        if isinstance(attribute, property):
            if attribute.fset is None:
                raise AttributeError("%s is read-only" % name)
            attribute.fset(self, value)
            return
        member = self._members_.get(name.lower())
        if member is not None and member.name != name:
            setattr(self, member.name, value)
            return
        dispid = self._lookup(name)
        _kvstg.invoke(_raw(self), dispid, _kvstg.DISPATCH_PROPERTYPUT, [_raw_or_value(value)], [])

    def _lookup(self, name):
        key = name.lower()
        dispid = self._dynamic_.get(key)
        if dispid is None:
            try:
                dispid = _kvstg.id_of_name(_raw(self), name)
            except com_error:
                raise AttributeError("%s has no member %r" % (type(self).__name__, name)) from None
            self._dynamic_[key] = dispid
        return dispid

    def __eq__(self, other):
        return isinstance(other, CDispatch) and _raw(self) == _raw(other)

    def __hash__(self):
        return hash(_raw(self))

    def __repr__(self):
        state = " (released)" if self._oleobj_.released else ""
        return "<kvstg object %s at 0x%x%s>" % (type(self).__name__, id(self), state)

    def _release(self):
        """Drops the object's reference now; later uses raise ValueError."""
        self._oleobj_.release()


class _DynamicMethod:
    def __init__(self, target, name, dispid):
        self._target, self.__name__, self._dispid = target, name, dispid

    def __call__(self, *args):
        try:
            result, _ = _kvstg.invoke(_raw(self._target), self._dispid,
                                      _kvstg.DISPATCH_METHOD | _kvstg.DISPATCH_PROPERTYGET,
                                      [_raw_or_value(a) for a in args], [])
        except com_error as error:
            described = _described(error, self._target, args)
            if described is error:
                raise
            raise described from None
        return _wrap_result(result)


_classes = {}  # type key -> CDispatch subclass


def _class_for(raw):
    if not raw.has_dispatch:
        return None
    key = _kvstg.type_key(raw)
    cls = _classes.get(key)
    if cls is not None:
        return cls
    description = _kvstg.describe(raw) if key is not None else None
    if description is None:
        cls = type("CDispatch", (CDispatch,), {"__slots__": (), "_members_": {}, "_dynamic_": {}})
    else:
        members = {}
        for name, memid, invkind, doc, params, result_type in description["members"]:
            member = members.setdefault(name.lower(), _Member(name, doc))
            member.add(invkind, params, result_type)
        namespace = {"__slots__": (), "_members_": members, "_dynamic_": {},
                     "__doc__": description.get("doc") or description.get("name")}
        for member in members.values():
            if _INVOKE_FUNC in member.kinds:
                namespace[member.name] = member.method()
            else:
                namespace[member.name] = member.property()
        cls = type(description.get("name") or "CDispatch", (CDispatch,), namespace)
    _classes[key] = cls
    if key is not None:
        _kvstg.set_class(key, cls)  # the extension wraps this type's objects itself from now on
    return cls


class _Unknown:
    """An object without late binding (a platform stream or storage):
    it can only be passed back to members that take it."""

    __slots__ = ("_oleobj_",)

    def __init__(self, raw):
        self._oleobj_ = raw

    def __repr__(self):
        return "<kvstg object without late binding at 0x%x>" % id(self)

    def _release(self):
        self._oleobj_.release()


def _wrap_result(value):
    if isinstance(value, _kvstg.ComObject):
        cls = _class_for(value)
        return cls(value) if cls is not None else _Unknown(value)
    if isinstance(value, tuple):
        return tuple(_wrap_result(v) for v in value)
    return value


_kvstg.set_result_wrapper(_wrap_result)


def _raw(target):
    return object.__getattribute__(target, "_oleobj_")


def _raw_or_value(value):
    if isinstance(value, (CDispatch, _Unknown)):
        return value._oleobj_
    if isinstance(value, list):
        return [_raw_or_value(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_raw_or_value(v) for v in value)
    return value


def Dispatch(what):
    """A late-bound object: created from a ProgID ("kvStorage.kvStorage")
    or a class id ("{87D4A212-...}"), or an existing object wrapped."""
    if isinstance(what, CDispatch):
        return what
    if isinstance(what, _Unknown):
        what = what._oleobj_
    if isinstance(what, _kvstg.ComObject):
        wrapped = _wrap_result(what)
        if not isinstance(wrapped, CDispatch):
            raise TypeError("the object offers no late binding (IDispatch)")
        return wrapped
    if not isinstance(what, str):
        raise TypeError("Dispatch() takes a ProgID, a class id or an object, not %s" % type(what).__name__)
    try:
        return _wrap_result(_kvstg.create(what))
    except com_error as error:
        if error.hresult not in (_CO_E_CLASSSTRING, _REGDB_E_CLASSNOTREG) or (error.excepinfo and error.excepinfo[2]):
            raise
        description = ("%s is not registered for this user: kvstg.register() registers the kvStg component this "
                       "package carries (its classes are kvStorage.kvStorage, kStorage.kStorage and kStream.kStream)"
                       % what)
        raise com_error(error.hresult, error.strerror, (0, None, description, None, 0, error.hresult),
                        None) from None


def release(obj):
    """Drops obj's reference now (the object frees itself when it was the
    last); later uses of obj raise ValueError."""
    if isinstance(obj, (CDispatch, _Unknown)):
        object.__getattribute__(obj, "_oleobj_").release()
    else:
        obj._release()
