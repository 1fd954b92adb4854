// A node-opcua server for the tests: the meter's nodes, served the way a plant's node-opcua
// server is usually set up (SignAndEncrypt, a user name and password, client certificates
// refused until an administrator trusts them).
//
//   node ph_server.cjs --port N --pki FOLDER --certificate PATH --private-key PATH
//                      [--user NAME:PASSWORD ...] [--ph VALUE] [--temperature VALUE]
//                      [--application-uri URI] [--record-tokens PATH]
//
// Listens on 127.0.0.1 with the meter's endpoint path and prints one line saying where; runs
// until SIGINT or SIGTERM. Its PKI lives in --pki (node-opcua's layout: an unknown client's
// certificate lands in rejected/ as "<common name>[<SHA-1 thumbprint>].pem" and is trusted once
// moved to trusted/certs/). --record-tokens appends one JSON line per user identity token that
// an ActivateSession carried (refused ones too), and one per certificate that lands in trusted/.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const util = require("util");

// node-opcua writes its warnings with console.log: they go to a log file in the PKI folder, so
// that stdout carries only the line saying where the server listens and no pipe ever fills.
const pkiFolder = process.argv[process.argv.indexOf("--pki") + 1];
if (pkiFolder) {
  fs.mkdirSync(pkiFolder, { recursive: true });
  const logFile = path.join(pkiFolder, "server.log");
  const toLog = (...parts) => fs.appendFileSync(logFile, util.format(...parts) + "\n");
  console.log = console.info = console.warn = console.error = console.debug = toLog;
}
const {
  OPCUAServer,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  DataType,
  Variant,
  UserNameIdentityToken,
  X509IdentityToken,
  AnonymousIdentityToken,
} = require("node-opcua");

const ENDPOINT_PATH = "/DezedarIzIvovod";
const NAMESPACE_URI = "urn:tarnwell:node-opcua-ph-server";
const PROBE = "RivevorOrAdori01";

function parseOptions(argv) {
  const options = { users: [], ph: 7.0, temperature: 25.0 };
  const names = {
    "--port": "port", "--pki": "pki", "--certificate": "certificate",
    "--private-key": "privateKey", "--ph": "ph", "--temperature": "temperature",
    "--application-uri": "applicationUri", "--record-tokens": "recordTokens",
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    if (flag === "--user") options.users.push(value);
    else if (names[flag]) options[names[flag]] = value;
    else throw new Error(`unknown option ${flag}`);
  }
  for (const required of ["port", "pki", "certificate", "privateKey"]) {
    if (!options[required]) throw new Error(`--${required} is required`);
  }
  options.port = Number(options.port);
  options.ph = Number(options.ph);
  options.temperature = Number(options.temperature);
  return options;
}

function record(options, entry) {
  if (options.recordTokens) {
    fs.appendFileSync(options.recordTokens, JSON.stringify({ server: "node_opcua", ...entry }) + "\n");
  }
}

// The padding each policy's user token encryption uses (the algorithm URI says which).
const OAEP_HASH = {
  "http://www.w3.org/2001/04/xmlenc#rsa-oaep": "sha1",
  "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256": "sha256",
};

// The password as the server reads it: in clear when the token is not encrypted, else decrypted
// with the server's key (length, password, server nonce), as node-opcua itself decrypts it.
function decodedPassword(token, privateKeyPem, serverNonce) {
  const password = token.password || Buffer.alloc(0);
  if (!token.encryptionAlgorithm) return password.toString("utf-8");
  const hash = OAEP_HASH[token.encryptionAlgorithm];
  if (!hash) return null;
  try {
    const blob = crypto.privateDecrypt(
      { key: privateKeyPem, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: hash },
      password);
    const length = blob.readUInt32LE(0) - (serverNonce ? serverNonce.length : 0);
    return blob.subarray(4, 4 + length).toString("utf-8");
  } catch (_error) {
    return null;
  }
}

function tokenType(token) {
  if (token instanceof UserNameIdentityToken) return "UserName";
  if (token instanceof X509IdentityToken) return "Certificate";
  if (token instanceof AnonymousIdentityToken || !token) return "Anonymous";
  return token.constructor ? token.constructor.name : "unknown";
}

// Every ActivateSession is recorded before node-opcua judges it, so a refused token counts too.
function recordActivations(server, options, privateKeyPem) {
  const original = server._on_ActivateSessionRequest;
  server._on_ActivateSessionRequest = function (message, channel) {
    const token = message.request.userIdentityToken;
    const session = this.getSession(message.request.requestHeader.authenticationToken);
    const entry = {
      token: tokenType(token),
      channelMode: MessageSecurityMode[channel.securityMode],
      channelPolicy: channel.securityPolicy,
    };
    if (token instanceof UserNameIdentityToken) {
      entry.user = token.userName;
      entry.encrypted = Boolean(token.encryptionAlgorithm);
      entry.encryptionAlgorithm = token.encryptionAlgorithm || null;
      entry.policyId = token.policyId;
      entry.password = decodedPassword(token, privateKeyPem, session && session.nonce);
    }
    record(options, entry);
    return original.call(this, message, channel);
  };
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const users = new Map(options.users.map((user) => {
    const at = user.indexOf(":");
    return [user.slice(0, at), user.slice(at + 1)];
  }));
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(options.pki, "server"),
    automaticallyAcceptUnknownCertificate: false,
  });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(options.pki, "user"),
    automaticallyAcceptUnknownCertificate: false,
  });
  await certificateManager.initialize();
  await userCertificateManager.initialize();
  certificateManager.on("certificateAdded", (event) => {
    if (event.store === "trusted") record(options, { trusted: event.fingerprint });
  });

  const server = new OPCUAServer({
    port: options.port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    resourcePath: ENDPOINT_PATH,
    certificateFile: options.certificate,
    privateKeyFile: options.privateKey,
    serverCertificateManager: certificateManager,
    userCertificateManager,
    serverInfo: options.applicationUri ? { applicationUri: options.applicationUri } : undefined,
    securityModes: [MessageSecurityMode.SignAndEncrypt],
    securityPolicies: [SecurityPolicy.Basic256Sha256],
    allowAnonymous: false,
    userManager: { isValidUser: (userName, password) => users.get(userName) === password },
  });
  await server.initialize();

  // The meter's namespace is index 2: namespace 1 is the server's own.
  const namespace = server.engine.addressSpace.registerNamespace(NAMESPACE_URI);
  const index = namespace.index;
  if (index !== 2) throw new Error(`namespace index ${index}, expected 2`);
  const meter = namespace.addObject({
    organizedBy: server.engine.addressSpace.rootFolder.objects,
    nodeId: `ns=2;s=${PROBE}`,
    browseName: PROBE,
  });
  for (const [name, value] of [["pH", options.ph], ["temperature", options.temperature]]) {
    namespace.addVariable({
      componentOf: meter,
      nodeId: `ns=2;s=${PROBE}.${name}`,
      browseName: name,
      dataType: "Double",
      value: new Variant({ dataType: DataType.Double, value }),
    });
  }
  recordActivations(server, options, fs.readFileSync(options.privateKey, "utf-8"));

  await server.start();
  process.stdout.write(
    `node_opcua_ph_server: listening on opc.tcp://127.0.0.1:${options.port}${ENDPOINT_PATH}\n`);
  const stop = async () => {
    await server.shutdown(0);
    await certificateManager.dispose();
    await userCertificateManager.dispose();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((error) => {
  process.stderr.write(`node_opcua_ph_server: ${error.stack || error}\n`);
  process.exit(1);
});
