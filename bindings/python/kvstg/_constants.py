"""kvstg.constants: the named constants of the component's type library
(its module kvstg), read from the library on first use."""

from . import _kvstg


class _Constants:
    def __init__(self, progid):
        self._progid = progid
        self._values = None
        self._docs = {}

    def _load(self):
        if self._values is None:
            values = {}
            raw = _kvstg.create(self._progid)
            try:
                for name, value, doc in _kvstg.constants(raw):
                    values[name] = value
                    self._docs[name] = doc
            finally:
                raw.release()
            self._values = values
            # Plain attributes from now on: a script's c.STG_READ costs a
            # lookup, not a call of __getattr__.
            self.__dict__.update(values)
        return self._values

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            return self._load()[name]
        except KeyError:
            raise AttributeError("the type library has no constant %r" % name) from None

    def __dir__(self):
        return sorted(self._load())

    def __iter__(self):
        return iter(sorted(self._load().items()))

    def __len__(self):
        return len(self._load())

    def doc(self, name):
        """The constant's help string."""
        self._load()
        return self._docs.get(name)

    def __repr__(self):
        return "<the %d constants of the kvStg type library>" % len(self._load())


constants = _Constants("kvStorage.kvStorage")
