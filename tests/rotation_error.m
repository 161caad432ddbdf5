function [e, missing] = rotation_error(cams, names, model)
%ROTATION_ERROR  Errors of a model's relative camera rotations against known poses.
%   [E, MISSING] = ROTATION_ERROR(CAMS, NAMES, MODEL) compares, for every pair of
%   the cameras CAMS (R: world to camera) of the images NAMES that MODEL (as
%   KEYCOLMAPREAD returns it) registered, the relative rotation R_j R_i' with the
%   model's: E holds the angle between the two of each pair, in degrees. MISSING
%   lists the names the model does not hold.
got = {model.images.name};
have = find(ismember(names, got));
missing = names(~ismember(names, got));
e = [];
for a = 1:numel(have)
  for b = a + 1:numel(have)
    i = have(a);
    j = have(b);
    Ri = model.images(strcmp(got, names{i})).R;
    Rj = model.images(strcmp(got, names{j})).R;
    A = cams(j).R * cams(i).R';
    B = Rj * Ri';
    e(end + 1) = acosd(min(1, max(-1, (trace(A' * B) - 1) / 2))); %#ok<AGROW>
  end
end
end
