"""Error classes of the vault client. Every error keeps its keyword arguments in
`kwargs` (also readable as attributes); its text is the text form of that dict."""

from paramiko.ssh_exception import PasswordRequiredException, SSHException


class BaseError(Exception):
    def __init__(self, *args, **kwargs):
        super(BaseError, self).__init__(*args)
        self.kwargs = kwargs

    def __getattr__(self, name):
        kwargs = self.__dict__.get('kwargs', {})
        if name in kwargs:
            return kwargs[name]
        raise AttributeError(name)

    def __str__(self):
        return str(self.kwargs) if self.kwargs else ''


class ClientError(BaseError):
    pass


class ClientRsaKeyRequiredPassword(BaseError, PasswordRequiredException):
    def __init__(self, **kwargs):
        kwargs.setdefault('code', 'error')
        kwargs.setdefault(
            'message',
            'The private key is encrypted and required password. '
            'Use an unencrypted key or add a key to the SSH Agent via the ssh-add command',
        )
        super(ClientRsaKeyRequiredPassword, self).__init__(**kwargs)


class ClientInvalidRsaPrivateKey(BaseError, SSHException):
    def __init__(self, **kwargs):
        kwargs.setdefault('code', 'error')
        kwargs.setdefault('message', 'The private key is invalid')
        super(ClientInvalidRsaPrivateKey, self).__init__(**kwargs)


class ClientRsaKeysNotFound(ClientError):
    def __init__(self, message=None, **kwargs):
        kwargs.setdefault('code', 'error')
        kwargs['message'] = message or 'RSA keys not found'
        super(ClientRsaKeysNotFound, self).__init__(**kwargs)


class ClientSSHAgentError(ClientError, SSHException):
    def __init__(self, message=None, **kwargs):
        kwargs['message'] = message or 'SSH agent failed'
        super(ClientSSHAgentError, self).__init__(**kwargs)


class ClientNoKeysInSSHAgent(ClientRsaKeysNotFound):
    def __init__(self, **kwargs):
        super(ClientNoKeysInSSHAgent, self).__init__(
            message="No keys in the SSH Agent. Check output of 'ssh-add -l' command", **kwargs
        )


def _with_detail(message, detail):
    return message if detail is None else '{} ({})'.format(message, detail)


class ClientInvalidRsaKeyNumber(ClientError):
    def __init__(self, key_num=None, **kwargs):
        kwargs.setdefault('code', 'error')
        kwargs['message'] = _with_detail('RSA key number is out of range', key_num)
        super(ClientInvalidRsaKeyNumber, self).__init__(**kwargs)


class ClientUnknownKeyHashType(ClientError):
    def __init__(self, key_hash=None, **kwargs):
        kwargs.setdefault('code', 'error')
        kwargs['message'] = _with_detail('Unknown RSA key hash type', key_hash)
        super(ClientUnknownKeyHashType, self).__init__(**kwargs)


class ClientRsaKeyHashNotFound(ClientError):
    def __init__(self, key_hash=None, **kwargs):
        kwargs.setdefault('code', 'error')
        kwargs['message'] = _with_detail('RSA key with such hash is not found in the agent', key_hash)
        super(ClientRsaKeyHashNotFound, self).__init__(**kwargs)


class ClientUnknownRSAAuthType(ClientError):
    pass


class ClientWrappedError(ClientError):
    def __init__(self, base_error, exc_info=None, **kwargs):
        kwargs['message'] = str(base_error) or repr(base_error)
        super(ClientWrappedError, self).__init__(**kwargs)
        self.__dict__['base_error'] = base_error
        self.__dict__['exc_info'] = exc_info
