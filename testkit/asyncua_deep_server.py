"""An OPC UA server (asyncua's) whose address space goes on too long for a browser, run in its
own process.

    python asyncua_deep_server.py --port N chain LEVELS
    python asyncua_deep_server.py --port N wide CHILDREN

"chain": LEVELS objects below the Objects folder, each inside the one before ("Level1" holds
"Level2", ...), and in each a Double variable "Level<n>.value" whose value is n. "wide": one object
"Wide" whose references name CHILDREN objects that the server never made (references generated
at start: a server whose references never end names nodes as fast as it is asked).

Listens on 127.0.0.1 with the meter's endpoint path, prints one line saying where, and runs until
SIGINT or SIGTERM. Its namespace is index 2.
"""

import argparse
import asyncio
import copy
import logging
import signal

from asyncua import Server, ua

from tarnwell.meter import ENDPOINT_PATH

NAMESPACE_URI = "urn:tarnwell:asyncua-deep-server"


async def add_chain(server, index, levels):
    parent = server.nodes.objects
    for level in range(1, levels + 1):
        name = f"Level{level}"
        parent = await parent.add_object(ua.NodeId(name, index), ua.QualifiedName(name, index))
        await parent.add_variable(ua.NodeId(f"{name}.value", index),
                                  ua.QualifiedName("value", index),
                                  ua.Variant(float(level), ua.VariantType.Double))


async def add_wide(server, index, children):
    wide = await server.nodes.objects.add_object(ua.NodeId("Wide", index),
                                                 ua.QualifiedName("Wide", index))
    template = ua.ReferenceDescription()
    template.ReferenceTypeId = ua.NodeId(ua.ObjectIds.Organizes)
    template.IsForward = True
    template.NodeClass_ = ua.NodeClass.Object
    template.TypeDefinition = ua.NodeId(ua.ObjectIds.BaseObjectType)
    references = []
    for child in range(children):
        reference = copy.copy(template)
        reference.NodeId = ua.NodeId(child, index)
        references.append(reference)
    # Answered as they are: asyncua's own filter of each reference's type would take longer than
    # a client's timeout for this many.
    view = server.iserver.view_service
    browse = view._browse

    def browse_wide(description):
        if description.NodeId != wide.nodeid:
            return browse(description)
        result = ua.BrowseResult()
        result.References = references
        return result

    view._browse = browse_wide


async def serve(options):
    server = Server()
    await server.init()
    endpoint = f"opc.tcp://127.0.0.1:{options.port}{ENDPOINT_PATH}"
    server.set_endpoint(endpoint)
    server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
    index = await server.register_namespace(NAMESPACE_URI)
    if options.shape == "chain":
        await add_chain(server, index, options.size)
    else:
        await add_wide(server, index, options.size)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, stop.set)
    async with server:
        print(f"asyncua_deep_server: listening on {endpoint}", flush=True)
        await stop.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("shape", choices=("chain", "wide"))
    parser.add_argument("size", type=int)
    # asyncua reports its own warnings through logging; the tests read stdout only for the line.
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
