'use strict';
// The native module's exports object, handed on unchanged.
module.exports = require('./build/Release/bindelta.node');
