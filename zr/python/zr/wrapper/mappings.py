"""Maps of the option tree: one that refuses unknown keys, one that is frozen."""

from collections.abc import Mapping, MutableMapping


class VerifiedDict(MutableMapping):
    """A map filled from a template; afterwards unknown keys cannot be set."""

    def __init__(self, template_dict, keys_to_ignore=None, transform_func=None):
        self._keys_to_ignore = set(keys_to_ignore or [])
        self._transform_func = transform_func
        self._verify = False
        self.store = {}
        self._fill(template_dict)
        self._verify = True

    def _fill(self, template_dict):
        for key, value in template_dict.items():
            if isinstance(value, dict) and not isinstance(value, VerifiedDict) and key not in self._keys_to_ignore:
                value = VerifiedDict(value, transform_func=self._transform_func)
            self[key] = value

    def update_template_dict(self, template_dict):
        """Adds the template's keys without the check for unknown keys; returns the map."""
        self._verify = False
        try:
            self._fill(template_dict)
        finally:
            self._verify = True
        return self

    def __getitem__(self, key):
        return self.store[key]

    def __setitem__(self, key, value):
        if self._verify and key not in self.store:
            raise RuntimeError("Set failed: %r key is missing" % key)
        if self._transform_func is not None:
            value = self._transform_func(value, self.store.get(key))
        self.store[key] = value

    def __delitem__(self, key):
        del self.store[key]

    def __iter__(self):
        return iter(self.store)

    def __len__(self):
        return len(self.store)

    def __repr__(self):
        return "VerifiedDict(%r)" % (self.store,)

    def __eq__(self, other):
        if isinstance(other, VerifiedDict):
            return self.store == other.store
        if isinstance(other, Mapping):
            return self.store == dict(other)
        return False

    def __ne__(self, other):
        return not self == other

    def __deepcopy__(self, memo):
        import copy

        result = VerifiedDict.__new__(VerifiedDict)
        memo[id(self)] = result
        result._keys_to_ignore = set(self._keys_to_ignore)
        result._transform_func = self._transform_func
        result._verify = self._verify
        result.store = copy.deepcopy(self.store, memo)
        return result


class FrozenDict(Mapping):
    def __init__(self, *args, **kwargs):
        self._dict = dict(*args, **kwargs)
        self._hash = None

    def __getitem__(self, key):
        return self._dict[key]

    def __iter__(self):
        return iter(self._dict)

    def __len__(self):
        return len(self._dict)

    def __hash__(self):
        if self._hash is None:
            self._hash = hash(tuple(sorted(self._dict.items())))
        return self._hash

    def __eq__(self, other):
        if isinstance(other, FrozenDict):
            return self._dict == other._dict
        if isinstance(other, Mapping):
            return self._dict == dict(other)
        return False

    def __ne__(self, other):
        return not self == other

    def pop(self, key, default=None):
        """`default` for a missing key; removing a present key raises NotImplementedError."""
        if key in self._dict:
            raise NotImplementedError("Failed to remove key from frozen dictionary")
        return default

    def as_dict(self):
        """A plain, mutable copy."""
        return dict(self._dict)

    def __repr__(self):
        return "FrozenDict({0})".format(", ".join("{0!r}: {1!r}".format(k, v) for k, v in self._dict.items()))
