"""The loopback Azure Files stand-in answers the client library as the service does."""

import pytest

from .conftest import AZURITE_ACCOUNT, azure_connection_string
from .fake_fileshare import FakeFileShareServer


@pytest.fixture
def fake():
    from azure.storage.fileshare import ShareServiceClient  # noqa: PLC0415 - optional SDK

    with FakeFileShareServer(AZURITE_ACCOUNT, page_size=3) as server:
        client = ShareServiceClient.from_connection_string(
            azure_connection_string("FileEndpoint", server.endpoint))
        yield server, client


def test_shares_directories_and_files(fake):
    from azure.core.exceptions import ResourceExistsError, ResourceNotFoundError  # noqa: PLC0415 - optional SDK

    server, client = fake
    share = client.create_share("s")
    with pytest.raises(ResourceExistsError):
        client.create_share("s")
    root = share.get_directory_client("")
    assert root.exists() is True
    with pytest.raises(ResourceNotFoundError) as err:
        share.get_directory_client("a/b").create_directory()
    assert err.value.error_code == "ParentNotFound"
    directory = share.get_directory_client("a")
    assert directory.exists() is False
    directory.create_directory()
    assert directory.exists() is True
    # Written in several ranges, read back in several ranges.
    big = bytes(range(256)) * (9 * 4096 + 3)  # the library writes 4 MiB ranges
    f = share.get_file_client("a/big.bin")
    f.upload_file(big)
    assert f.get_file_properties().size == len(big)
    assert f.download_file(max_concurrency=1).readall() == big
    assert f.download_file(offset=10, length=5).readall() == big[10:15]
    puts = [q for m, p, q in server.service.requests if m == "PUT" and p == "a/big.bin"]
    assert sum(q.get("comp") == "range" for q in puts) == 3
    # An empty file is downloaded through the service's 416 for its first range.
    empty = share.get_file_client("a/empty")
    empty.upload_file(b"")
    assert empty.download_file().readall() == b""
    etag = f.get_file_properties().etag
    f.upload_file(b"new")
    assert f.get_file_properties().etag != etag
    with pytest.raises(ResourceExistsError) as err:
        directory.delete_directory()
    assert err.value.error_code == "DirectoryNotEmpty"
    f.delete_file()
    empty.delete_file()
    assert f.exists() is False
    with pytest.raises(ResourceNotFoundError):
        f.download_file()
    directory.delete_directory()
    assert directory.exists() is False
    client.delete_share("s")
    assert root.exists() is False
    with pytest.raises(ResourceNotFoundError) as err:
        directory.create_directory()
    assert err.value.error_code == "ShareNotFound"


def test_listings_come_in_pages(fake):
    server, client = fake
    share = client.create_share("s")
    top = share.get_directory_client("d")
    top.create_directory()
    for i in range(8):
        top.get_file_client(f"f{i}").upload_file(b"x" * i)
    top.get_subdirectory_client("sub").create_directory()
    listed = [(e["name"], e["is_directory"]) for e in top.list_directories_and_files()]
    # The library gives each answer's directories before its files.
    assert sorted(listed) == [(f"f{i}", False) for i in range(8)] + [("sub", True)]
    pages = [q for m, p, q in server.service.requests if q.get("comp") == "list"]
    assert len(pages) == 3 and [q.get("marker") for q in pages] == [None, "f2", "f5"]
