"""An OPC UA server (asyncua's) whose address space goes on too long for a browser, run in its
own process.

    python asyncua_deep_server.py --port N chain LEVELS
    python asyncua_deep_server.py --port N flat VARIABLES
    python asyncua_deep_server.py --port N wide CHILDREN
    python asyncua_deep_server.py --port N repeating CHILDREN

"chain": LEVELS objects below the Objects folder, each inside the one before ("Level1" holds
"Level2", ...), and in each a Double variable "Level<n>.value" whose value is n. "flat": one
object "Flat" holding VARIABLES Double variables "Flat.<n>" whose values are n. "wide": one object
"Wide" whose references name CHILDREN objects that the server never made (references generated
at start: a server whose references never end names nodes as fast as it is asked).
"repeating": as "wide", but a continuation point never moves on: every BrowseNext answers the
first page again.

A node's references are answered in pages of at most 100 (fewer when the client asks for fewer,
as servers may), the rest through continuation points and BrowseNext (which asyncua itself does
not serve).

Listens on 127.0.0.1 with the meter's endpoint path, prints one line saying where, and runs until
SIGINT or SIGTERM. Its namespace is index 2.
"""

import argparse
import asyncio
import copy
import itertools
import logging
import signal

from asyncua import Server, ua
from asyncua.server.uaprocessor import UaProcessor
from asyncua.ua.ua_binary import struct_from_binary

from tarnwell.meter import ENDPOINT_PATH

NAMESPACE_URI = "urn:tarnwell:asyncua-deep-server"
PAGE = 100


class Pages:
    """Browse answers cut into pages; BrowseNext hands out the next page (with `repeating`, the
    first page again, for ever)."""

    def __init__(self, view, repeating):
        self.browse_one = view._browse
        self.repeating = repeating
        self.waiting = {}  # continuation point -> (references still to send, page size)
        self.points = itertools.count()

    def page(self, result, references, size):
        if len(references) <= size:
            result.References = references
            return result
        point = str(next(self.points)).encode()
        rest = references if self.repeating else references[size:]
        self.waiting[point] = (rest, size)
        result.References = references[:size]
        result.ContinuationPoint = point
        return result

    def browse(self, parameters):
        results = []
        for description in parameters.NodesToBrowse:
            result = self.browse_one(description)
            asked = parameters.RequestedMaxReferencesPerNode
            results.append(self.page(result, result.References, min(asked or PAGE, PAGE)))
        return results

    def browse_next(self, parameters):
        results = []
        for point in parameters.ContinuationPoints:
            result = ua.BrowseResult()
            waiting = self.waiting.pop(point, None)
            if waiting is None:
                result.StatusCode = ua.StatusCode(ua.StatusCodes.BadContinuationPointInvalid)
            elif not parameters.ReleaseContinuationPoints:
                self.page(result, *waiting)
            results.append(result)
        return results


def serve_browse_next(pages):
    process = UaProcessor._process_message
    browse_next_request = ua.NodeId(ua.ObjectIds.BrowseNextRequest_Encoding_DefaultBinary)

    async def process_with_browse_next(self, typeid, requesthdr, seqhdr, body):
        if typeid != browse_next_request or self.session is None:
            return await process(self, typeid, requesthdr, seqhdr, body)
        response = ua.BrowseNextResponse()
        response.Parameters.Results = pages.browse_next(
            struct_from_binary(ua.BrowseNextParameters, body))
        self.send_response(requesthdr.RequestHandle, seqhdr, response)
        return True

    UaProcessor._process_message = process_with_browse_next


async def add_chain(server, index, levels):
    parent = server.nodes.objects
    for level in range(1, levels + 1):
        name = f"Level{level}"
        parent = await parent.add_object(ua.NodeId(name, index), ua.QualifiedName(name, index))
        await parent.add_variable(ua.NodeId(f"{name}.value", index),
                                  ua.QualifiedName("value", index),
                                  ua.Variant(float(level), ua.VariantType.Double))


async def add_flat(server, index, variables):
    flat = await server.nodes.objects.add_object(ua.NodeId("Flat", index),
                                                 ua.QualifiedName("Flat", index))
    for number in range(1, variables + 1):
        await flat.add_variable(ua.NodeId(f"Flat.{number}", index),
                                ua.QualifiedName(str(number), index),
                                ua.Variant(float(number), ua.VariantType.Double))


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
    elif options.shape == "flat":
        await add_flat(server, index, options.size)
    else:
        await add_wide(server, index, options.size)
    view = server.iserver.view_service
    pages = Pages(view, repeating=options.shape == "repeating")
    view.browse = pages.browse
    serve_browse_next(pages)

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
    parser.add_argument("shape", choices=("chain", "flat", "wide", "repeating"))
    parser.add_argument("size", type=int)
    # asyncua reports its own warnings through logging; the tests read stdout only for the line.
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
