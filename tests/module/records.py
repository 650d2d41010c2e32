"""Value records of any content for the tests, made by the test module."""
import array


def units(text):
    """The UTF-16 code units of `text`; lone surrogates are kept as they are."""
    return array.array("H", text.encode("utf-16-le", "surrogatepass")).tolist()
