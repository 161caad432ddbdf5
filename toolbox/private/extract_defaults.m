function opts = extract_defaults()
%EXTRACT_DEFAULTS  The options of KEYEXTRACT and their defaults.
%   OPTS = EXTRACT_DEFAULTS() is a struct with a field for each option of
%   KEYEXTRACT, in the order of its option table, holding the value KEYEXTRACT
%   takes when the option is not given ('Mask' and 'Frames': [], none). The
%   native gateway keeps the same table; KEYPIPELINE starts from this one, and
%   its tests hold the two to the same bits.
opts = struct('Octaves', Inf, 'Levels', 3, 'FirstOctave', -1, 'PeakThreshold', 0.01, ...
              'EdgeThreshold', 10, 'Magnif', 3, 'Upright', false, 'MaxFeatures', Inf, ...
              'Mask', [], 'Frames', [], 'DescriptorClass', 'double', 'RootSIFT', true, ...
              'Verbose', false, 'Threads', 1);
end
